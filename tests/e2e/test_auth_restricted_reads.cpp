// Restricted reads through the real relay: gift wraps (1059) and direct messages (4) reach only
// a connection authenticated as their author or their p-tagged recipient, in stored answers
// (each filter's limit counted over what the reader may see), in COUNT and live. A filter for
// those kinds alone is refused before AUTH; a wider one is served without them. Negentropy
// sessions (NEG-OPEN) offer the same events as the stored answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "negentropy/negentropy.h"
#include "test_auth_helpers.h"
#include "test_hex.h"

namespace {

using namespace auth_test;

// Compared whole, both as the reason of a CLOSED and as the reason of a NEG-ERR, so REQ, COUNT and
// NEG-OPEN must all refuse in exactly these words.
const std::string REFUSAL =
    "auth-required: this filter asks only for private kinds, which are sent to their author and "
    "recipients once they authenticate";

// Alice signs every private event, so she is the author in each table below and only the p tag
// decides who else may read it.
std::string private_event(int32_t kind, const test_signer_t& to, int64_t created_at,
                          const std::string& content) {
    test_event_t e;
    e.kind = kind;
    e.created_at = created_at;
    e.tags = "[[\"p\",\"" + to.pubkey + "\"]]";
    e.content = content;
    return sign_test_event(alice(), e);
}

// The kind stays at test_event_t's default, and the cases that ask for kind 1 rely on that default
// being 1.
std::string public_note(int64_t created_at, const std::string& content) {
    test_event_t e;
    e.created_at = created_at;
    e.content = content;
    return sign_test_event(alice(), e);
}

// extra comes after the keys of [auth] with no new table header between them, so its lines are
// read as further [auth] keys. Each must end in a newline, as in "restricted_kinds = [1059]\n".
std::string restricted_config(const char* extra = "") {
    return std::string("[auth]\nenabled = true\npublic_url = \"") + CONFIGURED_URL +
           "\"\nrestricted_reads = true\n" + extra;
}

// Each test gets its own fixture, so its own relay and its own five events. The base SetUp starts
// the relay with the virtual config(), which lets a derived fixture change the settings and keep
// the same stored events.
struct RestrictedReads : auth_relay_test {
    std::string config() const override { return restricted_config(); }
    // The stored events by name, published from a connection that has not authenticated
    // (writes are open), oldest first.
    std::map<std::string, std::string> ids;
    void SetUp() override {
        auth_relay_test::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function; without this check
        // the publishing below would go on with a relay that did not start.
        if (HasFatalFailure()) return;
        // A hundred seconds back keeps the stored events (the newest is at now - 88) out of the
        // live test's "since now - 5". The distinct offsets fix one newest-first order: wrap_eve,
        // dm_bob, wrap_bob, n2, n1.
        const int64_t t = now() - 100;
        const std::pair<const char*, std::string> events[] = {
            {"n1", public_note(t, "n1")},
            {"n2", public_note(t + 1, "n2")},
            {"wrap_bob", private_event(1059, bob(), t + 10, "wrap for bob")},
            {"dm_bob", private_event(4, bob(), t + 11, "dm for bob")},
            {"wrap_eve", private_event(1059, eve(), t + 12, "wrap for eve")},
        };
        ws_test_client publisher;
        ASSERT_TRUE(publisher.connect(relay.port));
        for (const auto& [name, event] : events) {
            ASSERT_TRUE(publish_event(publisher, event).accepted) << name;
            ids[name] = json_string_member(event, "id");
        }
    }
    // Names come out in the order of event_ids, not of the map, so callers can check the relay's
    // order. Text that is no stored id, such as a refusal, yields no name, which is why callers
    // test for a refusal first.
    std::vector<std::string> names_of(const std::vector<std::string>& event_ids) {
        std::vector<std::string> names;
        for (const std::string& id : event_ids) {
            for (const auto& [name, known] : ids)
                if (known == id) names.push_back(name);
        }
        return names;
    }
    // A connection authenticated as reader (null: it only reads its challenge).
    void open_as(ws_test_client& client, const test_signer_t* reader) {
        ASSERT_TRUE(client.connect(relay.port));
        // Both branches consume the on-connect challenge (authenticate reads it itself), so the
        // next message a caller reads answers its own request.
        if (reader != nullptr) {
            ASSERT_TRUE(authenticate(client, *reader));
        } else {
            ASSERT_FALSE(read_challenge(client).empty());
        }
    }
};

// The negentropy test shares this struct with other conventions: its names are in alphabetical
// order, and a refusal is listed as REFUSAL itself instead of CLOSED.
struct read_case_t {
    const char* name;
    const test_signer_t* reader;     // null: not authenticated
    std::string filters;             // the REQ's (or COUNT's) elements after its id
    std::vector<std::string> names;  // the stored answer, newest first; {"CLOSED"} for the refusal
};

TEST_F(RestrictedReads, StoredAnswersHoldOnlyWhatTheReaderMaySee) {
    // Despite its name this filter holds eve's key. It matches only wrap_eve, which bob neither
    // wrote nor receives; as it names no kinds, he gets an empty answer and not a refusal.
    const std::string bob_p = "{\"#p\":[\"" + eve().pubkey + "\"]}";
    // The limit cases show that hidden events use up no places. Before AUTH, limit 2 must pass
    // over wrap_eve, dm_bob and wrap_bob and still return n2 and n1; for bob, limit 3 passes over
    // wrap_eve and returns dm_bob, wrap_bob and n2. One filter of private kinds alone closes the
    // whole REQ, even next to a public one.
    const read_case_t CASES[] = {
        {"gift wraps before AUTH", nullptr, "{\"kinds\":[1059]}", {"CLOSED"}},
        {"both private kinds before AUTH", nullptr, "{\"kinds\":[4,1059]}", {"CLOSED"}},
        {"one private filter among others", nullptr, "{\"kinds\":[1]},{\"kinds\":[4]}", {"CLOSED"}},
        {"private and public kinds before AUTH", nullptr, "{\"kinds\":[1,1059]}", {"n2", "n1"}},
        {"no kinds before AUTH", nullptr, "{}", {"n2", "n1"}},
        {"the limit counts what may be seen", nullptr, "{\"limit\":2}", {"n2", "n1"}},
        {"a private event by id", nullptr, "{\"ids\":[\"" + ids["wrap_bob"] + "\"]}", {}},
        {"public kinds only", nullptr, "{\"kinds\":[1]}", {"n2", "n1"}},
        {"the recipient's wraps", &bob(), "{\"kinds\":[1059]}", {"wrap_bob"}},
        {"the recipient's private kinds", &bob(), "{\"kinds\":[4,1059]}", {"dm_bob", "wrap_bob"}},
        {"the recipient's newest three", &bob(), "{\"limit\":3}", {"dm_bob", "wrap_bob", "n2"}},
        {"another recipient", &eve(), "{\"kinds\":[1059,4]}", {"wrap_eve"}},
        {"a recipient asking by another's p tag", &bob(), bob_p, {}},
        {"the author", &alice(), "{\"kinds\":[4,1059]}", {"wrap_eve", "dm_bob", "wrap_bob"}},
    };
    // Authentication belongs to a connection, so each case opens a new one and inherits no reader
    // from the case before.
    for (const read_case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        ws_test_client client;
        open_as(client, c.reader);
        ASSERT_TRUE(client.send_text("[\"REQ\",\"q\"," + c.filters + "]"));
        std::vector<std::string> got;
        // EVENT messages are collected until an EOSE or a CLOSED ends the answer; silence until
        // the timeout fails the test.
        for (;;) {
            const auto m = next_message(client);
            ASSERT_TRUE(m.has_value());
            if (m->type == "EVENT") {
                got.push_back(json_string_member(m->at(2), "id"));
                continue;
            }
            if (m->type == "CLOSED") {
                EXPECT_EQ(m->str(2), REFUSAL);
                got = {"CLOSED"};
            } else {
                EXPECT_EQ(m->type, "EOSE") << m->text;
            }
            break;
        }
        // Passed through names_of, the CLOSED marker would vanish and a refusal would look like an
        // empty answer, so it is compared as it is.
        EXPECT_EQ(got == std::vector<std::string>{"CLOSED"} ? got : names_of(got), c.names);
    }
}

// The event ids a negentropy session over filter offers a client that holds nothing, or the
// reason of its NEG-ERR.
std::vector<std::string> offered_by_negentropy(ws_test_client& client, const std::string& filter) {
    // With no records on this side, whatever the relay offers is missing here and ends up in need.
    const std::vector<neg_record_t> none;
    const neg_initiator_t initiator = {&none, 0};
    std::string message = neg_initiate(initiator);
    std::vector<neg_id_t> have, need;
    // Negentropy messages are binary, so they travel as hex inside the JSON text.
    client.send_text("[\"NEG-OPEN\",\"n\"," + filter + ",\"" +
                     to_hex(reinterpret_cast<const uint8_t*>(message.data()), message.size()) +
                     "\"]");
    // neg_reconcile replaces message with the next one to send, or empties it when the session is
    // complete, which ends the loop. have and need live outside the loop because a session can
    // take several rounds.
    while (!message.empty()) {
        const auto m = next_message(client);
        if (!m) return {"no reply"};
        if (m->type == "NEG-ERR") return {m->str(2)};
        // message is untouched here, so the loop just reads again without sending anything twice.
        if (m->type != "NEG-MSG") continue;  // a challenge sent with a refusal
        const std::vector<uint8_t> raw = from_hex(m->str(2));
        std::string error;
        if (neg_reconcile(initiator, std::string(raw.begin(), raw.end()), &message, &have, &need,
                          &error) != 0)
            return {"malformed: " + error};
        if (!message.empty()) {
            client.send_text(
                "[\"NEG-MSG\",\"n\",\"" +
                to_hex(reinterpret_cast<const uint8_t*>(message.data()), message.size()) + "\"]");
        }
    }
    // The ids arrive as raw bytes; hex makes them comparable with the event ids the fixture
    // stored.
    std::vector<std::string> ids;
    for (const neg_id_t& id : need) ids.push_back(to_hex(id.data(), id.size()));
    return ids;
}

// NEG-OPEN follows the stored answers' rule: a filter of private kinds alone waits for AUTH, a
// wider one leaves out what the reader may not see.
TEST_F(RestrictedReads, NegentropySessionsOfferOnlyWhatTheReaderMaySee) {
    const read_case_t CASES[] = {
        {"gift wraps before AUTH", nullptr, "{\"kinds\":[1059]}", {REFUSAL}},
        {"no kinds before AUTH", nullptr, "{}", {"n1", "n2"}},
        {"the recipient", &bob(), "{}", {"dm_bob", "n1", "n2", "wrap_bob"}},
        {"another recipient's wraps", &eve(), "{\"kinds\":[1059]}", {"wrap_eve"}},
        {"the author", &alice(), "{\"kinds\":[4,1059]}", {"dm_bob", "wrap_bob", "wrap_eve"}},
    };
    for (const read_case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        ws_test_client client;
        open_as(client, c.reader);
        const std::vector<std::string> offered = offered_by_negentropy(client, c.filters);
        // Each case expects at least one entry, so "no reply" or a malformed message, which
        // names_of turns into an empty list, cannot pass as a match.
        std::vector<std::string> got =
            offered.size() == 1 && offered[0] == REFUSAL ? offered : names_of(offered);
        // Sorting by name makes the check independent of the order in which the session yields its
        // ids.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.names);
    }
}

TEST_F(RestrictedReads, CountsFollowTheSameRule) {
    struct count_case_t {
        const char* name;
        const test_signer_t* reader;
        const char* filters;
        int count;  // -1: refused
    };
    // Five events are stored: two notes, two private events for bob and one for eve. Bob therefore
    // counts 2 + 2 = 4, alice as author of all counts 5, and a reader before AUTH counts the 2
    // notes.
    const count_case_t CASES[] = {
        {"private kinds before AUTH", nullptr, "{\"kinds\":[1059]}", -1},
        {"everything before AUTH", nullptr, "{}", 2},
        {"everything as the recipient", &bob(), "{}", 4},
        {"everything as the author", &alice(), "{}", 5},
        {"wraps as another recipient", &eve(), "{\"kinds\":[1059]}", 1},
    };
    for (const count_case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        ws_test_client client;
        open_as(client, c.reader);
        ASSERT_TRUE(client.send_text(std::string("[\"COUNT\",\"c\",") + c.filters + "]"));
        const auto m = next_message(client);
        ASSERT_TRUE(m.has_value());
        // A refused COUNT is answered with CLOSED, whose third element is the reason and not an
        // object with a count, so the lookup below must be skipped.
        if (c.count < 0) {
            EXPECT_EQ(m->type, "CLOSED") << m->text;
            EXPECT_EQ(m->str(2), REFUSAL);
            continue;
        }
        EXPECT_EQ(m->type, "COUNT") << m->text;
        EXPECT_EQ(cJSON_GetObjectItem(m->at(2), "count")->valueint, c.count) << m->text;
    }
}

// Reads the stored answer of subscription "live" to its EOSE.
void drain_stored(ws_test_client& client) {
    // Once the EOSE has been read, the next EVENT on this connection is a live one.
    for (;;) {
        const auto m = next_message(client);
        ASSERT_TRUE(m.has_value());
        if (m->type == "EOSE") return;
        ASSERT_EQ(m->type, "EVENT") << m->text;
    }
}

TEST_F(RestrictedReads, LiveGiftWrapReachesItsRecipientAndAuthorOnly) {
    ws_test_client as_bob, as_eve, as_alice, anonymous, later_bob, publisher;
    open_as(as_bob, &bob());
    open_as(as_eve, &eve());
    open_as(as_alice, &alice());
    open_as(anonymous, nullptr);
    open_as(publisher, nullptr);
    // Connected by hand and not through open_as, because the challenge has to be kept for signing
    // after the REQ is open.
    ASSERT_TRUE(later_bob.connect(relay.port));
    const std::string later_challenge = read_challenge(later_bob);
    ws_test_client* readers[] = {&as_bob, &as_eve, &as_alice, &anonymous, &later_bob};
    // Kind 1 keeps the filter from being refused before AUTH. Every subscription is drained before
    // anything is published, so the events below can only arrive live.
    for (ws_test_client* client : readers) {
        ASSERT_TRUE(client->send_text("[\"REQ\",\"live\",{\"kinds\":[1,4,1059],\"since\":" +
                                      std::to_string(now() - 5) + "}]"));
        drain_stored(*client);
    }
    const std::string wrap = private_event(1059, bob(), now(), "live wrap for bob");
    const std::string note = public_note(now(), "live note");
    // The wrap goes out before the note, so the note serves as a marker: a reader whose first live
    // message is the note was not sent the wrap, and no timeout has to be waited out to show it.
    ASSERT_TRUE(publish_event(publisher, wrap).accepted);
    ASSERT_TRUE(publish_event(publisher, note).accepted);
    const std::string wrap_id = json_string_member(wrap, "id");
    const std::string note_id = json_string_member(note, "id");
    struct live_case_t {
        const char* name;
        ws_test_client* client;
        std::vector<std::string> ids;  // the live events, in order
    };
    const live_case_t CASES[] = {
        {"recipient", &as_bob, {wrap_id, note_id}},
        {"author", &as_alice, {wrap_id, note_id}},
        {"another recipient", &as_eve, {note_id}},
        {"not authenticated", &anonymous, {note_id}},
        {"recipient before AUTH", &later_bob, {note_id}},
    };
    for (const live_case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        for (const std::string& id : c.ids) {
            const auto m = next_message(*c.client);
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(m->type, "EVENT") << m->text;
            EXPECT_EQ(json_string_member(m->at(2), "id"), id) << m->text;
        }
    }
    // Authenticating after the REQ lets the recipient's live events through from then on.
    ASSERT_TRUE(send_auth(later_bob, auth_event(bob(), later_challenge)).accepted);
    // Published on the REQ that is already open. The different content gives it another id than
    // the first wrap, even within the same second.
    const std::string second = private_event(1059, bob(), now(), "second wrap for bob");
    ASSERT_TRUE(publish_event(publisher, second).accepted);
    // The very next message must be the second wrap, so the first one, withheld before AUTH, is
    // not sent afterwards.
    const auto m = next_message(later_bob);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(json_string_member(m->at(2), "id"), json_string_member(second, "id")) << m->text;
}

// Same stored events, but the challenge comes only with a refusal. open_as does not fit here,
// since it expects a challenge right after connecting.
struct RestrictedWhenNeeded : RestrictedReads {
    std::string config() const override {
        return restricted_config("challenge = \"when_needed\"\nrestricted_kinds = [1059]\n");
    }
};

TEST_F(RestrictedWhenNeeded, RefusedReqBringsTheChallengeAndOnlyListedKindsAreRestricted) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    // Kind 4 is not on this relay's list: served to anyone, without a challenge.
    const auto dms = request_stored_ids(client, "dm", "{\"kinds\":[4]}");
    ASSERT_TRUE(dms.has_value());
    EXPECT_EQ(names_of(*dms), std::vector<std::string>{"dm_bob"});
    // The order is part of the check: the AUTH challenge must come first and the CLOSED after it.
    ASSERT_TRUE(client.send_text("[\"REQ\",\"wraps\",{\"kinds\":[1059]}]"));
    const std::string challenge = read_challenge(client);
    auto m = next_message(client);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, "CLOSED") << m->text;
    EXPECT_EQ(m->str(2), REFUSAL);
    ASSERT_TRUE(send_auth(client, auth_event(bob(), challenge)).accepted);
    // The refused REQ has to be sent again after authenticating; wrap_eve stays out because bob is
    // not its recipient.
    const auto wraps = request_stored_ids(client, "wraps", "{\"kinds\":[1059]}");
    ASSERT_TRUE(wraps.has_value());
    EXPECT_EQ(names_of(*wraps), std::vector<std::string>{"wrap_bob"});
}

}  // namespace
