// Publishing through the real relay: OK answers for stored, duplicate and refused events, no
// answer without a string id, live delivery before the publisher's OK, and stored events
// found by later subscriptions.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_signer.h"
#include "handles.h"
#include "relay_process.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_hex.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

// The signer is made on first use and shared by the whole run. An event's id hashes the pubkey
// with its fields, so two calls with equal fields give the same id; the duplicate case relies on
// this, and other tests vary a field to avoid it.
const test_signer_t& alice() {
    static const test_signer_t signer = make_test_signer(11);
    return signer;
}

// The event text is pasted in as it stands, neither parsed nor printed again, so repeated members,
// odd member names and numbers such as 1e10 reach the relay exactly as a test wrote them.
std::string event_message(const std::string& event_json) {
    return "[\"EVENT\"," + event_json + "]";
}

// One relay message, split into its type and elements as text or JSON.
struct relay_message_t {
    std::string type;
    // The message as it was read, kept for failure output and for the test that compares bytes.
    std::string text;
    // Owns the parsed tree. Pointers from at() borrow from it and are valid only while this
    // message lives.
    json_ptr array;
    // Null when the index is out of range or the text did not parse. cJSON's lookups accept null,
    // so a chained lookup on a missing element gives null too.
    const cJSON* at(int i) const { return cJSON_GetArrayItem(array.get(), i); }
    std::string string_at(int i) const {
        // The fallback text makes a missing or non-string element fail the caller's comparison
        // with a readable value.
        return json_string_element(array.get(), i, "<not a string>");
    }
};

// Gives nullopt when no message could be read in the time allowed. Text that is not an array is
// recorded as a failure but still returned, so the caller's own checks run and show it as well.
std::optional<relay_message_t> next_message(ws_test_client& client, int timeout_ms = 5000) {
    const std::optional<std::string> text = client.read(timeout_ms);
    if (!text) return std::nullopt;
    relay_message_t message{"", *text, json_ptr(cJSON_Parse(text->c_str()))};
    EXPECT_TRUE(cJSON_IsArray(message.array.get())) << *text;
    message.type = message.string_at(0);
    return message;
}

// Reads the next message and checks that it is the OK for id.
void expect_ok(ws_test_client& client, const std::string& id, bool accepted,
               const std::string& reason) {
    // Takes exactly one message, so a call also checks order: an EVENT waiting in front of the OK
    // fails here. The ASSERT below leaves only this helper; the calling test goes on.
    const auto message = next_message(client);
    ASSERT_TRUE(message.has_value()) << "no OK for " << id;
    EXPECT_EQ(message->type, "OK") << message->text;
    EXPECT_EQ(cJSON_GetArraySize(message->array.get()), 4) << message->text;
    EXPECT_EQ(message->string_at(1), id);
    EXPECT_EQ(cJSON_IsTrue(message->at(2)), accepted) << message->text;
    EXPECT_EQ(message->string_at(3), reason);
}

// Reads the next message and checks that it is the event id on subscription sub_id.
void expect_event(ws_test_client& client, const std::string& sub_id, const std::string& id) {
    const auto message = next_message(client);
    ASSERT_TRUE(message.has_value()) << "no EVENT for " << id;
    EXPECT_EQ(message->type, "EVENT") << message->text;
    EXPECT_EQ(message->string_at(1), sub_id);
    // May be null when element 2 is no object or has no id, hence the type check before
    // valuestring is read.
    const cJSON* event_id = cJSON_GetObjectItem(message->at(2), "id");
    EXPECT_TRUE(cJSON_IsString(event_id) && id == event_id->valuestring) << message->text;
}

// Only sends. Callers read the EOSE before they publish, so that the subscription is known to be
// in place and the EOSE cannot be taken for a later answer. The filter is raw JSON and sub_id is
// not escaped.
void subscribe(ws_test_client& client, const std::string& sub_id, const std::string& filter) {
    ASSERT_TRUE(client.send_text("[\"REQ\",\"" + sub_id + "\"," + filter + "]"));
}

// The EOSE must be the very next message, so this also checks that no stored event came before it.
void expect_eose(ws_test_client& client, const std::string& sub_id) {
    const auto message = next_message(client);
    ASSERT_TRUE(message.has_value()) << "no EOSE for " << sub_id;
    EXPECT_EQ(message->type, "EOSE") << message->text;
    EXPECT_EQ(message->string_at(1), sub_id);
}

std::string authors_filter(const std::string& pubkey) {
    return "{\"authors\":[\"" + pubkey + "\"]}";
}

// A relay of its own and a client connected to it; the client leaves before the relay stops.
struct publish_fixture : relay_test {
    ws_test_client client;
    void SetUp() override {
        relay_test::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the client would try to connect to a relay that did not start.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client.connect(relay.port));
    }
    void TearDown() override {
        client.close();
        relay_test::TearDown();
    }
    // Reads the relay's database directly rather than asking over the connection, so it counts
    // what was stored, not what is served. The count comes back as text, hence comparisons with
    // "0" or "1".
    std::string rows() const { return sql_value(relay.db_path(), "SELECT count(*) FROM events"); }
};

using Publish = publish_fixture;

struct answer_case_t {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. Nothing is signed while
    // the table is built; each event is made when its case runs.
    std::string (*make)();
    bool accepted;
    const char* reason;
};

// Order matters, because all cases run against one relay: "duplicate" signs the same fields as
// "valid" and is only a duplicate when it comes after it.
const answer_case_t ANSWER_CASES[] = {
    {"valid", [] { return sign_test_event(alice(), {}); }, true, ""},
    {"duplicate", [] { return sign_test_event(alice(), {}); }, true,
     "duplicate: already have this event"},
    {"content a client escapes",
     [] { return sign_test_event(alice(), {.content = "\"q\" \\ \n \xf0\x9f\x98\x80 \x01\x1f"}); },
     true, ""},
    {"tags a string", [] { return sign_test_event(alice(), {.kind = 2, .tags = "\"x\""}); }, true,
     ""},
    {"ephemeral kind", [] { return sign_test_event(alice(), {.kind = 20000}); }, true, ""},
    {"bad signature",
     [] {
         // The id still matches the content "a", but the signature is the same key's signature
         // over the event with content "b". It is well formed and fails only when it is verified
         // against this id.
         return json_with_member(
             sign_test_event(alice(), {.content = "a"}), "sig",
             ("\"" + json_string_member(sign_test_event(alice(), {.content = "b"}), "sig") + "\"")
                 .c_str());
     },
     false, "invalid: bad signature"},
    {"id that does not match",
     [] {
         // The content changes from "c" to "d" after signing while the id stays, so the hash of
         // the fields no longer gives the id.
         return json_with_member(sign_test_event(alice(), {.content = "c"}), "content", "\"d\"");
     },
     false, "invalid: event id does not match"},
    {"pubkey not on the curve",
     [] {
         // The id was computed with the real pubkey, so it no longer matches either. The expected
         // reason therefore also fixes the order of the checks: the key is judged before the id is
         // compared.
         return json_with_member(sign_test_event(alice(), {.content = "e"}), "pubkey",
                                 ("\"" + off_curve_pubkey_hex() + "\"").c_str());
     },
     false, "invalid: pubkey is not a valid public key"},
    {"no content",
     [] {
         // A null value removes the member instead of replacing it.
         return json_with_member(sign_test_event(alice(), {.content = "f"}), "content", nullptr);
     },
     false, "invalid: missing content"},
};

TEST_F(Publish, OkAnswersForStoredDuplicateAndRefusedEvents) {
    size_t stored = 0;
    for (const auto& c : ANSWER_CASES) {
        SCOPED_TRACE(c.name);
        const std::string event = c.make();
        ASSERT_TRUE(client.send_text(event_message(event)));
        // The id is taken from the text that was sent, so a refused event must be answered under
        // the id it claims, even when that id is wrong for its content.
        expect_ok(client, json_string_member(event, "id"), c.accepted, c.reason);
        // Counts the rows to expect: of the five accepted cases the duplicate adds none, which
        // leaves four. The ephemeral kind is among them, so it is expected in the table too.
        if (c.accepted && std::string(c.name) != "duplicate") ++stored;
    }
    EXPECT_EQ(rows(), std::to_string(stored));
    EXPECT_TRUE(relay.wait_for_output("Event already exists in database"));
    EXPECT_NE(relay.output().find("Event verification failed (invalid: bad signature)"),
              std::string::npos);
}

// The only way to see that nothing came is the next answer: it belongs to the later event.
TEST_F(Publish, EventWithoutStringIdGetsNoAnswer) {
    const std::string event = sign_test_event(alice(), {});
    // The first copy has no id and the second has the number 7 as its id. The intact event follows
    // on the same connection, so an answer to either copy would be read in place of its OK.
    ASSERT_TRUE(client.send_text(event_message(json_with_member(event, "id", nullptr))));
    ASSERT_TRUE(client.send_text(event_message(json_with_member(event, "id", "7"))));
    ASSERT_TRUE(client.send_text(event_message(event)));
    expect_ok(client, json_string_member(event, "id"), true, "");
    EXPECT_EQ(count_occurrences(relay.output(), "Invalid event - no ID"), 2u);
}

TEST_F(Publish, LiveEventComesBeforeTheOkAndReachesOtherConnections) {
    ws_test_client other;
    ASSERT_TRUE(other.connect(relay.port));
    subscribe(client, "own", authors_filter(alice().pubkey));
    expect_eose(client, "own");
    // Matches on the kind alone, and the events published here leave their kind at the default, so
    // this relies on that default being 1.
    subscribe(other, "theirs", "{\"kinds\":[1]}");
    expect_eose(other, "theirs");

    const std::string event = sign_test_event(alice(), {.content = "live"});
    ASSERT_TRUE(client.send_text(event_message(event)));
    expect_event(client, "own", json_string_member(event, "id"));
    expect_ok(client, json_string_member(event, "id"), true, "");
    // The other connection has its own stream, so this read says nothing about whether its copy
    // went out before or after the publisher's OK.
    expect_event(other, "theirs", json_string_member(event, "id"));
    EXPECT_EQ(rows(), "1");
}

// A stored event sent again is answered as a duplicate and goes to nobody: replaying stored
// events must not reach every subscriber nor grow the audit table.
TEST_F(Publish, DuplicateIsAnsweredButNotDeliveredAgain) {
    ws_test_client other;
    ASSERT_TRUE(other.connect(relay.port));
    subscribe(client, "own", authors_filter(alice().pubkey));
    expect_eose(client, "own");
    subscribe(other, "theirs", "{\"kinds\":[1]}");
    expect_eose(other, "theirs");
    const std::string event = sign_test_event(alice(), {.content = "replayed"});
    const std::string id = json_string_member(event, "id");
    ASSERT_TRUE(client.send_text(event_message(event)));
    expect_event(client, "own", id);
    expect_ok(client, id, true, "");
    expect_event(other, "theirs", id);
    const std::string deliveries = "SELECT count(*) FROM event_broadcasts";
    // One row for each delivery: the event matched "own" on one connection and "theirs" on the
    // other.
    EXPECT_EQ(sql_value(relay.db_path(), deliveries), "2");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(client.send_text(event_message(event)));
        // Reads the raw text instead of using expect_ok, so the whole answer is compared, spacing
        // included. It must also be the first message, which shows that "own" was not sent the
        // event again ahead of it.
        const std::optional<std::string> answer = client.read(5000);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer,
                  "[\"OK\", \"" + id + "\", true, \"duplicate: already have this event\"]");
    }
    // Whatever the duplicates had sent the subscriber would come before this EOSE.
    subscribe(other, "after", "{\"limit\":0}");
    // A limit of 0 asks for no stored events, so any message in front of this EOSE would be a
    // repeated delivery to "theirs".
    expect_eose(other, "after");
    EXPECT_EQ(sql_value(relay.db_path(), deliveries), "2");
    EXPECT_EQ(rows(), "1");
}

// Each required member that is missing is named in an "invalid:" refusal and in the log line.
TEST_F(Publish, MissingMemberIsNamedInTheRefusal) {
    struct missing_case_t {
        const char* name;
        // Members taken out after signing. The id is never among them, because without it the
        // relay would send no OK to check.
        std::vector<const char*> removed;
        const char* reason;
    };
    // Only one member is named even when several are missing: with everything but the id gone it
    // is pubkey. Tags are not required, so removing both tags and sig names sig.
    const missing_case_t CASES[] = {
        {"pubkey", {"pubkey"}, "invalid: missing pubkey"},
        {"created_at", {"created_at"}, "invalid: missing created_at"},
        {"kind", {"kind"}, "invalid: missing kind"},
        {"content", {"content"}, "invalid: missing content"},
        {"sig", {"sig"}, "invalid: missing sig"},
        {"all but the id",
         {"pubkey", "created_at", "kind", "tags", "content", "sig"},
         "invalid: missing pubkey"},
        {"sig and tags", {"tags", "sig"}, "invalid: missing sig"},
    };
    int content = 0;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own content, "missing 1" to "missing 7", and so its own
        // id and its own OK to match.
        std::string event =
            sign_test_event(alice(), {.content = "missing " + std::to_string(++content)});
        // Each pass removes one member from the result of the pass before. The id stays as signed.
        for (const char* member : c.removed) event = json_with_member(event, member, nullptr);
        ASSERT_TRUE(client.send_text(event_message(event)));
        expect_ok(client, json_string_member(event, "id"), false, c.reason);
        EXPECT_TRUE(relay.wait_for_output(std::string("Event refused (") + c.reason + ")"));
    }
    EXPECT_EQ(rows(), "0");
    EXPECT_EQ(relay.output().find("failed to store event"), std::string::npos);
}

// An event published without tags is stored with [], and a tag member whose value is not an
// array asks only for a tags array: the live subscription gets it as the stored answer lists it.
TEST_F(Publish, TaglessEventMatchesLiveAsItIsStored) {
    subscribe(client, "live", "{\"#e\":\"abc\"}");
    expect_eose(client, "live");
    for (const char* tags : {"", "\"e\""}) {
        SCOPED_TRACE(tags);
        // The content repeats the tags text to keep the two ids apart. Both events are hashed as
        // if their tags were [], so with equal content the second would be answered as a duplicate
        // and not delivered.
        const std::string event =
            sign_test_event(alice(), {.tags = tags, .content = std::string("no tags ") + tags});
        const std::string id = json_string_member(event, "id");
        ASSERT_TRUE(client.send_text(event_message(event)));
        expect_event(client, "live", id);
        expect_ok(client, id, true, "");
    }
    subscribe(client, "stored", "{\"#e\":\"abc\"}");
    // Both events leave created_at at its default, so neither is newer and the test does not
    // assume which comes first. It checks only that two EVENTs precede the EOSE.
    const auto first = next_message(client);
    const auto second = next_message(client);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->type, "EVENT") << first->text;
    EXPECT_EQ(second->type, "EVENT") << second->text;
    expect_eose(client, "stored");
}

TEST_F(Publish, LiveEventCarriesTheTagsItWasStoredWith) {
    struct tags_case_t {
        const char* name;
        const char* tags;  // "" leaves the member out
    };
    // All three are signed as if tags were [], so the case name doubles as the content to give
    // each event an id of its own.
    constexpr tags_case_t CASES[] = {{"absent", ""}, {"a string", "\"x\""}, {"a number", "7"}};
    subscribe(client, "all", "{}");
    expect_eose(client, "all");
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::string event = sign_test_event(alice(), {.tags = c.tags, .content = c.name});
        ASSERT_TRUE(client.send_text(event_message(event)));
        const auto live = next_message(client);
        ASSERT_TRUE(live.has_value());
        ASSERT_EQ(live->type, "EVENT") << live->text;
        // The id verifies against [], so the live copy says [] as the stored one does.
        const cJSON* tags = cJSON_GetObjectItem(live->at(2), "tags");
        EXPECT_TRUE(cJSON_IsArray(tags) && cJSON_GetArraySize(tags) == 0) << live->text;
        expect_ok(client, json_string_member(event, "id"), true, "");
    }
}

// Replaces the first occurrence of from in text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    // Text without a match is returned unchanged. Callers include the quotes in from, so that
    // "\"kind\"" finds the member name and not the same letters inside a value.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// What a client checks of a live event: the seven members once each, in lower case, nothing
// else, an id that is the SHA-256 of its serialisation and a signature that verifies.
void expect_verifiable_event(const cJSON* event) {
    const char* const names[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};
    int members = 0;
    // Walks the list because a lookup by name stops at the first match: with a second "content"
    // the lookups below would still succeed, but the count would be 8. Seven members and seven
    // names found together rule out repeats and extras.
    for (const cJSON* m = event->child; m != nullptr; m = m->next) ++members;
    EXPECT_EQ(members, 7);
    for (const char* name : names) {
        // cJSON_GetObjectItem ignores case and would accept "Kind" for "kind", so the exact lookup
        // is needed to check the lower case.
        EXPECT_NE(cJSON_GetObjectItemCaseSensitive(event, name), nullptr) << name;
    }
    const cJSON* tags = cJSON_GetObjectItemCaseSensitive(event, "tags");
    char* tags_text = cJSON_PrintUnformatted(tags);
    test_event_t fields;
    // Taken from valuedouble because cJSON limits valueint to the range of an int, which a later
    // timestamp would exceed.
    fields.created_at =
        static_cast<int64_t>(cJSON_GetObjectItemCaseSensitive(event, "created_at")->valuedouble);
    fields.kind =
        static_cast<int32_t>(cJSON_GetObjectItemCaseSensitive(event, "kind")->valuedouble);
    // The text is copied before it is freed below. Printing gives null when there is no tags
    // member, and a string cannot be built from null.
    fields.tags = tags_text != nullptr ? tags_text : "";
    fields.content = cJSON_GetObjectItemCaseSensitive(event, "content")->valuestring;
    cJSON_free(tags_text);
    const std::string pubkey = cJSON_GetObjectItemCaseSensitive(event, "pubkey")->valuestring;
    // Built from the values received, not from the event the test sent, so the id and signature
    // are checked with nothing but what a subscriber has.
    const std::string serialization = client_serialization(pubkey, fields);
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(serialization.data()), serialization.size(),
           digest);
    const std::string id = cJSON_GetObjectItemCaseSensitive(event, "id")->valuestring;
    EXPECT_EQ(id, to_hex(digest, sizeof digest));

    // Parsing a public key and verifying a signature need no special context flags. The checks
    // from here on are all EXPECTs, so a failure still reaches the destroy call; an ASSERT would
    // return early and leak the context.
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_xonly_pubkey key;
    const std::vector<uint8_t> key_bytes = from_hex(pubkey);
    const std::vector<uint8_t> sig =
        from_hex(cJSON_GetObjectItemCaseSensitive(event, "sig")->valuestring);
    EXPECT_EQ(secp256k1_xonly_pubkey_parse(ctx, &key, key_bytes.data()), 1);
    EXPECT_EQ(sig.size(), 64u);
    // Verification reads 64 bytes whatever the vector holds, and the EXPECT above does not stop
    // the function, so the size is tested again.
    if (sig.size() == 64) {
        // Verified against the digest computed above rather than the id received, which ties the
        // signature to the fields themselves.
        EXPECT_EQ(secp256k1_schnorrsig_verify(ctx, sig.data(), digest, sizeof digest, &key), 1);
    }
    secp256k1_context_destroy(ctx);
}

// A live event goes out as it was verified and stored: the seven members once, lower case,
// the stored values, in the client's order, other members left out.
TEST_F(Publish, LiveEventIsTheEventAsVerifiedAndStored) {
    struct live_case_t {
        const char* name;
        std::string (*make)();
        const char* first_member;  // the first member the live event must have
    };
    const live_case_t CASES[] = {
        {"second content member",
         [] {
             // Cuts off the closing brace and appends a second content. The signature covers only
             // "signed", so a live copy carrying "never signed" would fail the id check.
             const std::string e = sign_test_event(alice(), {.content = "signed"});
             return e.substr(0, e.size() - 1) + ",\"content\":\"never signed\"}";
         },
         "id"},
        {"member names in other case",
         [] {
             // The id hashes the values in a fixed order without their names, so renaming the
             // members leaves the id and the signature valid.
             const std::string e = sign_test_event(alice(), {.kind = 7, .content = "case"});
             return replaced(replaced(e, "\"content\"", "\"CONTENT\""), "\"kind\"", "\"Kind\"");
         },
         "id"},
        {"fractional created_at",
         [] {
             // Signed over 1700000005 and sent as 1700000005.75. The live event verifies only if
             // it carries the whole number with the fraction dropped.
             const std::string e = sign_test_event(alice(), {.created_at = 1700000005});
             return replaced(e, "1700000005", "1700000005.75");
         },
         "id"},
        {"kind past 32 bits",
         [] {
             // Signed with the largest 32-bit kind, 2147483647, and sent as 1e10. The live event
             // verifies only if the relay brings the larger number down to that limit.
             const std::string e = sign_test_event(alice(), {.kind = 2147483647});
             return replaced(e, "2147483647", "1e10");
         },
         "id"},
        {"members outside the seven",
         [] {
             // The extra members are put in front, and substr(1) drops the original opening brace.
             // With them left out, id is the first member again.
             const std::string e = sign_test_event(alice(), {.content = "extra"});
             return "{\"extra\":[1,2],\"relays\":\"x\"," + e.substr(1);
         },
         "id"},
        {"tags absent", [] { return sign_test_event(alice(), {.tags = "", .content = "t"}); },
         "id"},
        {"tags first",
         [] {
             // The signed event has tags of its own further on, so the member now appears twice
             // with equal values. The live event must keep one, in the place of the first.
             const std::string e = sign_test_event(alice(), {.tags = "[[\"t\",\"x\"]]"});
             return "{\"tags\":[[\"t\",\"x\"]]," + e.substr(1);
         },
         "tags"},
    };
    subscribe(client, "all", "{}");
    expect_eose(client, "all");
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Every case differs from the others in content, kind, created_at or tags, so each has a
        // new id and none is answered as a duplicate without a live copy.
        const std::string event = c.make();
        ASSERT_TRUE(client.send_text(event_message(event)));
        const auto live = next_message(client);
        ASSERT_TRUE(live.has_value());
        ASSERT_EQ(live->type, "EVENT") << live->text;
        expect_verifiable_event(live->at(2));
        EXPECT_STREQ(live->at(2)->child->string, c.first_member) << live->text;
        expect_ok(client, json_string_member(event, "id"), true, "");
    }
}

// A canonical event goes out byte for byte as cJSON prints the client's object.
TEST_F(Publish, CanonicalLiveEventKeepsItsBytes) {
    subscribe(client, "all", "{}");
    expect_eose(client, "all");
    const std::string event =
        sign_test_event(alice(), {.tags = "[[\"e\",\"ab\",\"wss://x\"],[\"t\",\"\\u00e9\\n\"]]",
                                  .content = "tab\tquote\" \xf0\x9f\x98\x80"});
    ASSERT_TRUE(client.send_text(event_message(event)));
    const auto live = next_message(client);
    ASSERT_TRUE(live.has_value());
    json_ptr expected(cJSON_CreateArray());
    cJSON_AddItemToArray(expected.get(), cJSON_CreateString("EVENT"));
    cJSON_AddItemToArray(expected.get(), cJSON_CreateString("all"));
    // The array takes ownership of the items added to it, so only the printed text is freed
    // separately.
    cJSON_AddItemToArray(expected.get(), cJSON_Parse(event.c_str()));
    // The formatted print, not the compact one, so the line breaks and tabs it puts in are part of
    // what is compared.
    char* text = cJSON_Print(expected.get());
    EXPECT_EQ(live->text, text);
    cJSON_free(text);
    expect_ok(client, json_string_member(event, "id"), true, "");
}

TEST_F(Publish, RefusedEventReachesNoSubscription) {
    subscribe(client, "all", "{}");
    expect_eose(client, "all");
    const std::string bad =
        json_with_member(sign_test_event(alice(), {.content = "x"}), "content", "\"y\"");
    const std::string good = sign_test_event(alice(), {.content = "z"});
    ASSERT_TRUE(client.send_text(event_message(bad)));
    // Both events are sent before anything is read. The three reads that follow must find the
    // refusal, the good event and its OK in that order, which leaves no place for a delivery of
    // the bad one.
    ASSERT_TRUE(client.send_text(event_message(good)));
    expect_ok(client, json_string_member(bad, "id"), false, "invalid: event id does not match");
    expect_event(client, "all", json_string_member(good, "id"));
    expect_ok(client, json_string_member(good, "id"), true, "");
}

TEST_F(Publish, StoredEventsAreFoundByLaterSubscriptions) {
    // The created_at values rise by one second, so newest first is a definite order. The kinds
    // include an ephemeral one, 20001, and an addressable one, 30000, and both are expected to be
    // found later.
    const std::vector<std::string> events = {
        sign_test_event(alice(), {.created_at = 1700000001, .kind = 1, .content = "one"}),
        sign_test_event(alice(), {.created_at = 1700000002, .kind = 20001, .content = "two"}),
        sign_test_event(alice(), {.created_at = 1700000003,
                                  .kind = 30000,
                                  .tags = "[[\"d\",\"\"]]",
                                  .content = "three"}),
    };
    for (const auto& event : events) {
        ASSERT_TRUE(client.send_text(event_message(event)));
        expect_ok(client, json_string_member(event, "id"), true, "");
    }
    // Connects after all three OKs were read and had no subscription when the events were
    // published, so what it receives comes from storage.
    ws_test_client later;
    ASSERT_TRUE(later.connect(relay.port));
    subscribe(later, "past", authors_filter(alice().pubkey));
    // Newest first, each as it was published, then EOSE.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const auto message = next_message(later);
        ASSERT_TRUE(message.has_value());
        ASSERT_EQ(message->type, "EVENT") << message->text;
        const cJSON* got = message->at(2);
        json_ptr sent(cJSON_Parse(it->c_str()));
        for (const char* name : {"id", "pubkey", "content", "sig"}) {
            EXPECT_STREQ(cJSON_GetObjectItem(got, name)->valuestring,
                         cJSON_GetObjectItem(sent.get(), name)->valuestring);
        }
        // Compared as JSON rather than as text, so spacing does not matter; the last argument
        // makes member names case sensitive.
        EXPECT_TRUE(cJSON_Compare(cJSON_GetObjectItem(got, "tags"),
                                  cJSON_GetObjectItem(sent.get(), "tags"), 1));
    }
    // Coming straight after three events, this also checks that storage returned no fourth.
    expect_eose(later, "past");
}

}  // namespace
