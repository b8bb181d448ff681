// The event rules an operator turns on, through the real relay as a conformance tester runs
// them: replaceable and addressable events keep their newest version (ties to the lowest id),
// ephemeral events go live only, deletion requests delete by id and by address and what they
// deleted is refused again, expired events are refused and not served, COUNT over a table of
// filters, the information document's NIPs, and every rule off keeping every version.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "event_signer.h"
#include "free_port.h"
#include "handles.h"
#include "http_test_client.h"
#include "relay_messages.h"
#include "relay_process.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

// Made at the first call and then shared, so the tests can rely on one pubkey for each author
// while comparing signed events, filters and addresses.
const test_signer_t& alice() {
    static const test_signer_t signer = make_test_signer(21);
    return signer;
}
const test_signer_t& bob() {
    static const test_signer_t signer = make_test_signer(22);
    return signer;
}

// COUNT needs no option here because it is on unless --no-count is given.
const std::vector<std::string> ALL_RULES = {"--replaceable", "--ephemeral", "--deletion",
                                            "--expiration"};

std::string id_of(const std::string& event) { return json_string_member(event, "id"); }

// A relay message in compact form, to compare with the expected text; "" when none came.
std::string compact(const std::optional<std::string>& message) {
    // Removes differences in spacing, so the relay's ["EOSE", "r"] equals ["EOSE","r"]. A message
    // that does not parse is returned as it came, so that the failed comparison shows it.
    if (!message) return "";
    json_ptr parsed(cJSON_Parse(message->c_str()));
    return parsed ? json_compact(parsed.get()) : *message;
}

// Gives the whole tags array of an event, not a single tag. The value is inserted without
// escaping, so it must not contain quotes or backslashes.
std::string d_tag(const std::string& d) { return "[[\"d\",\"" + d + "\"]]"; }

// A relay started with the given options and a client connected to it.
struct rules_fixture : relay_test {
    ws_test_client client;
    // Derived fixtures choose other options by overriding this. It is called from SetUp, when the
    // object is complete, so the override is the one that runs.
    virtual std::vector<std::string> options() const { return ALL_RULES; }
    void SetUp() override {
        // The options must be in place before the base class starts the relay with them.
        relay.options = options();
        relay_test::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the client would try to connect to a relay that is not running.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client.connect(relay.port));
    }
    void TearDown() override {
        // Some tests have closed the client before they stop the relay, so this can be a second
        // call.
        client.close();
        relay_test::TearDown();
    }
    // Publishes and checks the OK.
    void publish(const std::string& event, bool accepted, const std::string& reason = "") {
        // A fatal failure here ends only this helper and not the test that called it. The reason
        // is compared in full, so an accepted event must come back with an empty one unless the
        // caller names another, as for a duplicate.
        const ok_reply_t ok = publish_event(client, event);
        ASSERT_TRUE(ok.received) << event;
        EXPECT_EQ(ok.accepted, accepted) << ok.message;
        EXPECT_EQ(ok.message, reason);
    }
    // The ids of the stored answer to filter, sorted.
    std::vector<std::string> stored(const std::string& filter) {
        // The id is the same in every call, and a REQ for an id that is already open replaces that
        // subscription, so repeated calls do not use up the limit on subscriptions.
        auto ids = request_stored_ids(client, "q", filter);
        // No answer at all is a failure, while an answer without events is a valid empty list.
        // Both return an empty vector, so this check is what keeps them apart.
        EXPECT_TRUE(ids.has_value()) << filter;
        if (!ids) return {};
        std::sort(ids->begin(), ids->end());
        return *ids;
    }
    // Counts in the database file and not through the relay, so it also sees rows the relay holds
    // back from clients. The condition is inserted as SQL, and the default of 1 is true for every
    // row.
    std::string rows(const std::string& where = "1") const {
        return sql_value(relay.db_path(), "SELECT count(*) FROM events WHERE " + where);
    }
    // Tag rows whose event is gone: a replaced or deleted event must take its tag rows along.
    std::string orphan_tag_rows() const {
        return sql_value(relay.db_path(),
                         "SELECT count(*) FROM event_tags WHERE event_seq NOT IN "
                         "(SELECT seq FROM events)");
    }
};

// Brings expected ids into the order that stored returns. The order in which the relay sends
// events is therefore not checked by these comparisons.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The filter names no d tag, so for addressable kinds it finds the current events of all the
// author's addresses, which is what the expected lists of the steps count on.
std::string key_filter(const test_signer_t& who, int kind) {
    return "{\"authors\":[\"" + who.pubkey + "\"],\"kinds\":[" + std::to_string(kind) + "]}";
}

using EventRules = rules_fixture;

// One publish of a sequence and the versions of its key stored after it.
struct version_step_t {
    const char* name;
    test_event_t event;
    bool accepted;
    std::vector<int> stored;  // indexes of the steps whose events are then stored for the key
};

// Publishes the steps in order; after each, the key's stored answer and rows are the expected.
void run_version_steps(rules_fixture& f, const std::vector<version_step_t>& steps, int kind) {
    // Holds the signed events as full texts, despite its name; id_of takes the id from them. All
    // are signed before the first is published, so a step can refer to any other by its index.
    std::vector<std::string> ids;
    for (const auto& step : steps) ids.push_back(sign_test_event(alice(), step.event));
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        f.publish(ids[i], steps[i].accepted,
                  steps[i].accepted ? "" : "blocked: a newer version of this event is stored");
        // The indexes are turned into the ids of those steps' events. An expected {1, 2} means
        // that the events of the second and third steps are stored and no others for this key.
        std::vector<std::string> expected;
        for (const int s : steps[i].stored) expected.push_back(id_of(ids[s]));
        EXPECT_EQ(f.stored(key_filter(alice(), kind)), sorted(expected));
    }
    // Checked once after all steps, because a tag row left behind by any replacement would still
    // be there.
    EXPECT_EQ(f.orphan_tag_rows(), "0");
}

// Kinds 0 and 3 are replaceable by themselves, and 10002 stands for the range from 10000 to 19999.
// The last step signs the same fields as the first and so has the same id. Its row is gone by
// then, so it is refused as older and not accepted as a duplicate.
TEST_F(EventRules, MetadataAndContactListsReplaceOlderVersions) {
    for (const int kind : {0, 3, 10002}) {
        SCOPED_TRACE(kind);
        const std::string k = std::to_string(kind);
        run_version_steps(
            *this,
            {{"first", {.created_at = 100, .kind = kind, .content = "v1 " + k}, true, {0}},
             {"newer replaces", {.created_at = 200, .kind = kind, .content = "v2 " + k}, true, {1}},
             {"older refused", {.created_at = 150, .kind = kind, .content = "v0 " + k}, false, {1}},
             {"the replaced one sent again is refused",
              {.created_at = 100, .kind = kind, .content = "v1 " + k},
              false,
              {1}}},
            kind);
        // The stored answer alone could hide old versions that are still in the file; this count
        // shows that their rows were removed.
        EXPECT_EQ(rows("kind = " + k), "1");
    }
}

// Two versions of one created_at: the one with the lower id stays, whichever came first.
TEST_F(EventRules, EqualCreatedAtKeepsTheLowestId) {
    test_event_t a{.created_at = 500, .kind = 0, .content = "tie a"};
    test_event_t b{.created_at = 500, .kind = 0, .content = "tie b"};
    // An id is a hash, so which of the two is lower cannot be known when the test is written. Both
    // ids are lowercase hex of equal length, so comparing them as strings gives their numeric
    // order.
    if (id_of(sign_test_event(alice(), a)) < id_of(sign_test_event(alice(), b))) std::swap(a, b);
    // a now has the higher id.
    run_version_steps(*this,
                      {{"higher id first", a, true, {0}},
                       {"lower id replaces it", b, true, {1}},
                       {"higher id again is refused", a, false, {1}}},
                      0);
}

TEST_F(EventRules, AddressableEventsReplaceWithinTheirAddressOnly) {
    // The key here is author, kind and d value. Followed by index, a2 (2) replaces a1 (0), n2 (5)
    // replaces n1 (4) because an empty d and no d are one address, and b2 (6) replaces b1 (1). Had
    // the second d tag of b2 counted, a2 would have gone in its place. The end state is one event
    // for each of the three addresses: {2, 5, 6}.
    run_version_steps(*this,
                      {{"d=a",
                        {.created_at = 100, .kind = 30023, .tags = d_tag("a"), .content = "a1"},
                        true,
                        {0}},
                       {"d=b",
                        {.created_at = 100, .kind = 30023, .tags = d_tag("b"), .content = "b1"},
                        true,
                        {0, 1}},
                       {"newer d=a replaces only d=a",
                        {.created_at = 200, .kind = 30023, .tags = d_tag("a"), .content = "a2"},
                        true,
                        {1, 2}},
                       {"older d=a refused",
                        {.created_at = 150, .kind = 30023, .tags = d_tag("a"), .content = "a0"},
                        false,
                        {1, 2}},
                       {"no d tag",
                        {.created_at = 100, .kind = 30023, .tags = "[]", .content = "n1"},
                        true,
                        {1, 2, 4}},
                       {"an empty d is the same address as none",
                        {.created_at = 300, .kind = 30023, .tags = d_tag(""), .content = "n2"},
                        true,
                        {1, 2, 5}},
                       {"the first d tag is the address",
                        {.created_at = 400,
                         .kind = 30023,
                         .tags = "[[\"d\",\"b\"],[\"d\",\"a\"]]",
                         .content = "b2"},
                        true,
                        {2, 5, 6}}},
                      30023);
}

// A refused version reaches no subscriber; the accepted newer one does, and the stored answer of
// a REQ that finds replaceable and addressable events holds one version of each key.
TEST_F(EventRules, RefusedVersionIsNotBroadcastAndFindsTheCurrentOnes) {
    const std::string v2 = sign_test_event(alice(), {.created_at = 200, .kind = 0, .content = "2"});
    const std::string v1 = sign_test_event(alice(), {.created_at = 100, .kind = 0, .content = "1"});
    const std::string v3 = sign_test_event(alice(), {.created_at = 300, .kind = 0, .content = "3"});
    const std::string art = sign_test_event(
        alice(), {.created_at = 100, .kind = 30023, .tags = d_tag("x"), .content = "art"});
    // The version from 200 is stored before the watcher subscribes, so it is part of the watcher's
    // stored answer and not a live event.
    publish(v2, true);
    publish(art, true);
    ws_test_client watcher;
    ASSERT_TRUE(watcher.connect(relay.port));
    // Reads the stored answer to its end and leaves the subscription open, so what the watcher
    // reads next is live.
    ASSERT_TRUE(request_stored_ids(watcher, "live", "{\"kinds\":[0]}").has_value());
    publish(v1, false, "blocked: a newer version of this event is stored");
    publish(v3, true);
    // The refused version was sent first. Had it been broadcast, it would be the message read
    // here, so finding v3 proves both that v1 was held back and that v3 went out.
    const std::optional<std::string> live = watcher.read();
    ASSERT_TRUE(live.has_value());
    EXPECT_NE(live->find(id_of(v3)), std::string::npos) << *live;
    // The filter names neither kind nor address and still finds one version each of the profile
    // and the article.
    EXPECT_EQ(stored("{\"authors\":[\"" + alice().pubkey + "\"]}"),
              sorted({id_of(v3), id_of(art)}));
    EXPECT_EQ(stored("{\"#d\":[\"x\"],\"kinds\":[30023]}"), std::vector<std::string>{id_of(art)});
    watcher.close();
}

TEST_F(EventRules, EphemeralEventsGoLiveAndAreNotStored) {
    ws_test_client watcher;
    ASSERT_TRUE(watcher.connect(relay.port));
    // The subscription has to be open before the event is published, since an ephemeral event
    // cannot be fetched later.
    ASSERT_TRUE(request_stored_ids(watcher, "eph", "{\"kinds\":[20001]}").has_value());
    const std::string event = sign_test_event(alice(), {.kind = 20001, .content = "ping"});
    publish(event, true);
    const std::optional<std::string> live = watcher.read();
    ASSERT_TRUE(live.has_value());
    EXPECT_NE(live->find(id_of(event)), std::string::npos) << *live;
    EXPECT_EQ(rows(), "0");
    EXPECT_EQ(stored("{\"kinds\":[20001]}"), std::vector<std::string>{});
    // The broadcast is recorded under the event's id even though the events table has no row for
    // it.
    EXPECT_EQ(
        sql_value(relay.db_path(),
                  "SELECT count(*) FROM event_broadcasts WHERE event_id = '" + id_of(event) + "'"),
        "1");
    watcher.close();
}

// The tags are passed as a complete JSON array, because requests by id use "e" tags and requests
// by address use "a" tags.
std::string deletion(const test_signer_t& who, int64_t created_at, const std::string& tags) {
    return sign_test_event(who, {.created_at = created_at, .kind = 5, .tags = tags});
}

TEST_F(EventRules, DeletionByIdTouchesOnlyTheAuthorsOwnEvents) {
    const std::string n1 = sign_test_event(alice(), {.content = "n1"});
    const std::string n2 = sign_test_event(alice(), {.content = "n2"});
    const std::string b1 = sign_test_event(bob(), {.content = "b1"});
    for (const auto& e : {n1, n2, b1}) publish(e, true);
    // The request is Alice's but also names Bob's event, so one message shows both effects: n1 is
    // deleted and b1 is left alone.
    const std::string request = deletion(
        alice(), 1700000100, "[[\"e\",\"" + id_of(n1) + "\"],[\"e\",\"" + id_of(b1) + "\"]]");
    publish(request, true);
    EXPECT_EQ(stored("{\"kinds\":[1]}"), sorted({id_of(n2), id_of(b1)}));
    EXPECT_EQ(stored("{\"kinds\":[5]}"), std::vector<std::string>{id_of(request)});
    EXPECT_EQ(orphan_tag_rows(), "0");

    // The row of n1 is gone, so this refusal depends on the relay remembering the deletion;
    // otherwise the event would come back as a new one.
    publish(n1, false, "blocked: this event was deleted by its author");
    // Being answered as a duplicate shows that b1 is still stored after a request that named it.
    publish(b1, true, "duplicate: already have this event");
    // A deletion request is never itself deleted.
    publish(deletion(alice(), 1700000200, "[[\"e\",\"" + id_of(request) + "\"]]"), true);
    EXPECT_EQ(rows("kind = 5"), "2");
    // Bob asking for Alice's note changes nothing.
    publish(deletion(bob(), 1700000300, "[[\"e\",\"" + id_of(n2) + "\"]]"), true);
    EXPECT_EQ(rows("id = '" + id_of(n2) + "'"), "1");
}

TEST_F(EventRules, DeletionByAddressIsBoundByAddressTimeAndAuthor) {
    // The time is also the content, and versions of one address always get different times in this
    // test, so each has its own id.
    auto article = [](const test_signer_t& who, int64_t at, const char* d) {
        return sign_test_event(
            who,
            {.created_at = at, .kind = 30023, .tags = d_tag(d), .content = std::to_string(at)});
    };
    const std::string ax = article(alice(), 100, "x");
    const std::string ay = article(alice(), 100, "y");
    const std::string az = article(alice(), 200, "z");
    const std::string bx = article(bob(), 100, "x");
    for (const auto& e : {ax, ay, az, bx}) publish(e, true);
    // An address is written as kind, pubkey and d value with colons between them; the d value is
    // added by each tag below.
    const std::string address = "30023:" + alice().pubkey + ":";
    // The request is dated 150, between the articles from 100 and the one from 200, so the time
    // decides between x and z. Its third tag names Bob's address, which Alice cannot delete.
    publish(deletion(alice(), 150,
                     "[[\"a\",\"" + address + "x\"],[\"a\",\"" + address +
                         "z\"],[\"a\",\"30023:" + bob().pubkey + ":x\"]]"),
            true);
    // x (older) goes; z (newer than the request) and y (another address) and Bob's stay.
    EXPECT_EQ(stored("{\"kinds\":[30023]}"), sorted({id_of(ay), id_of(az), id_of(bx)}));

    struct later_case_t {
        const char* name;
        int64_t created_at;
        bool accepted;
    };
    // The deletion covers its own second: a version from 150 is refused just like one from 140,
    // and 160 is the first of these that counts as written afterwards.
    const later_case_t LATER[] = {{"before the deletion", 140, false},
                                  {"at the deletion", 150, false},
                                  {"after the deletion", 160, true}};
    for (const auto& c : LATER) {
        SCOPED_TRACE(c.name);
        publish(article(alice(), c.created_at, "x"), c.accepted,
                c.accepted ? ""
                           : "blocked: its author deleted this address at or after this event's "
                             "created_at");
    }
    // The replaceable address of a kind 0: "0:<pubkey>:".
    publish(sign_test_event(alice(), {.created_at = 100, .kind = 0, .content = "m"}), true);
    // A replaceable event has no d value, but its address keeps the second colon with nothing
    // after it.
    publish(deletion(alice(), 120, "[[\"a\",\"0:" + alice().pubkey + ":\"]]"), true);
    EXPECT_EQ(rows("kind = 0"), "0");
    EXPECT_EQ(orphan_tag_rows(), "0");
}

TEST_F(EventRules, ExpiredEventsAreRefusedAndNotServed) {
    // Expiration is measured against the real clock. 10 seconds in the past and 100000 seconds,
    // more than a day, in the future leave enough room that a slow run cannot change the outcome.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    auto expiring = [](int64_t at, const char* content) {
        return sign_test_event(
            alice(),
            {.tags = "[[\"expiration\",\"" + std::to_string(at) + "\"]]", .content = content});
    };
    publish(expiring(now - 10, "past"), false, "invalid: event has expired");
    const std::string future = expiring(now + 100000, "future");
    publish(future, true);
    // An event that expired while stored (written here as a relay without the rule stored it).
    ASSERT_TRUE(sql_exec(relay.db_path(),
                         "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, "
                         "sig, tags) VALUES ('old', '" +
                             alice().pubkey +
                             "', 1, 1, 'regular', 'x', 's', '[[\"expiration\",\"10\"]]');"
                             "INSERT INTO event_tags SELECT 'expiration', '10', 1, seq FROM events "
                             "WHERE id = 'old';"));
    // The inserted row is of kind 1 and matches this filter, so only its expiration keeps it out
    // of the answer.
    EXPECT_EQ(stored("{\"kinds\":[1]}"), std::vector<std::string>{id_of(future)});
    EXPECT_EQ(stored("{\"ids\":[\"old\"]}"), std::vector<std::string>{});
    // The start-up pruning removes it from the file.
    client.close();
    // Pruning is done at start-up, so the relay is stopped and started again on the same file. The
    // client is not connected again, which is why the checks that follow read the database and do
    // not ask the relay.
    ASSERT_EQ(relay.stop(SIGINT), 0);
    ASSERT_TRUE(relay.start()) << relay.output();
    EXPECT_TRUE(relay.wait_for_output("Pruned 1 expired events"));
    // The row that remains is the event that expires in the future.
    EXPECT_EQ(rows(), "1");
    EXPECT_EQ(orphan_tag_rows(), "0");
}

// A relay with every rule off, as every other test runs it.
struct defaults_fixture : rules_fixture {
    // An empty list keeps the client and the helpers of the base fixture but turns on none of its
    // rules.
    std::vector<std::string> options() const override { return {}; }
};
using EventRulesOff = defaults_fixture;

TEST_F(EventRulesOff, EveryVersionAndEphemeralEventIsKept) {
    const std::string v1 = sign_test_event(alice(), {.created_at = 200, .kind = 0, .content = "a"});
    const std::string v0 = sign_test_event(alice(), {.created_at = 100, .kind = 0, .content = "b"});
    publish(v1, true);
    // This version is older than the one already stored and would be refused with the replaceable
    // rule on.
    publish(v0, true);
    publish(sign_test_event(alice(), {.kind = 20001}), true);
    const std::string n = sign_test_event(alice(), {.content = "n"});
    publish(n, true);
    publish(deletion(alice(), 1700000100, "[[\"e\",\"" + id_of(n) + "\"]]"), true);
    publish(sign_test_event(alice(), {.tags = "[[\"expiration\",\"10\"]]", .content = "gone"}),
            true);
    // All six are kept: two versions of kind 0, the ephemeral event, the note, the request to
    // delete that note, and the event whose expiration passed long ago. The note being among them
    // shows that the request had no effect.
    EXPECT_EQ(rows(), "6");
    EXPECT_EQ(stored(key_filter(alice(), 0)), sorted({id_of(v1), id_of(v0)}));
}

// A file holding several versions from a run without the rule keeps the newest at the first
// start with it.
TEST_F(EventRulesOff, StartWithReplaceablePrunesOlderVersions) {
    // This version is published last, after those from 100 and 200. The event of kind 30000 is the
    // only one at its address, so pruning must remove exactly two rows.
    const std::string newest = sign_test_event(alice(), {.created_at = 300, .kind = 3});
    for (const int64_t at : {100, 200}) {
        publish(sign_test_event(alice(), {.created_at = at, .kind = 3}), true);
    }
    publish(newest, true);
    publish(sign_test_event(alice(), {.created_at = 100, .kind = 30000, .tags = d_tag("p")}), true);
    client.close();
    ASSERT_EQ(relay.stop(SIGINT), 0);
    // The options take effect with the next start, so they are changed while the relay is stopped.
    relay.options = {"--replaceable"};
    ASSERT_TRUE(relay.start()) << relay.output();
    EXPECT_TRUE(relay.wait_for_output("Pruned 2 replaced versions"));
    EXPECT_EQ(rows("kind = 3"), "1");
    EXPECT_EQ(rows("id = '" + id_of(newest) + "'"), "1");
    EXPECT_EQ(rows("kind = 30000"), "1");
}

// COUNT is on by default.
struct count_case_t {
    const char* name;
    const char* filters;  // the elements after the id, "" for none
    int count;
};

TEST_F(EventRulesOff, CountOverATableOfFilters) {
    // No stored event has this id. A tag filter compares only the tag's value, so the event it
    // refers to need not exist.
    const std::string target = std::string(64, 'e');
    for (int i = 0; i < 3; ++i)
        publish(sign_test_event(alice(), {.content = std::to_string(i)}), true);
    for (int i = 0; i < 2; ++i)
        publish(sign_test_event(bob(), {.content = std::to_string(i)}), true);
    // Six events are stored now: three notes by Alice, two by Bob and this one of kind 7 by Alice.
    // That gives 5 for kind 1 and 4 for Alice.
    publish(sign_test_event(alice(), {.kind = 7, .tags = "[[\"e\",\"" + target + "\"]]"}), true);
    const std::string a = alice().pubkey;
    // Taken after the events are published and before the first COUNT, to show below that counting
    // adds no rows to this table.
    const std::string audit_rows =
        sql_value(relay.db_path(), "SELECT count(*) FROM subscription_events");
    // Filters that contain a pubkey or the tag value are built at run time and travel as the
    // second element, an owned string, because the const char* in count_case_t would point to a
    // temporary that is already gone. In the overlapping case, 5 events of kind 1 and 4 by Alice
    // share 3, so the count is 6 and not 9.
    const std::vector<std::pair<count_case_t, std::string>> cases = {
        {{"everything", "{}", 6}, ""},
        {{"one kind", "{\"kinds\":[1]}", 5}, ""},
        {{"one author", "", 4}, "{\"authors\":[\"" + a + "\"]}"},
        {{"overlapping filters count each event once", "", 6},
         "{\"kinds\":[1]},{\"authors\":[\"" + a + "\"]}"},
        {{"limits are ignored", "{\"kinds\":[1],\"limit\":1}", 5}, ""},
        {{"a tag", "", 1}, "{\"#e\":[\"" + target + "\"]}"},
        {{"no match", "{\"kinds\":[9999]}", 0}, ""},
        {{"no filter object", "", 0}, "\"x\""},
    };
    for (const auto& [c, built] : cases) {
        SCOPED_TRACE(c.name);
        // The built text wins when there is one; otherwise the literal of the case is used.
        const std::string filters = built.empty() ? c.filters : built;
        ASSERT_TRUE(client.send_text("[\"COUNT\",\"c1\"," + filters + "]"));
        EXPECT_EQ(compact(client.read()),
                  "[\"COUNT\",\"c1\",{\"count\":" + std::to_string(c.count) + "}]");
    }
    EXPECT_EQ(sql_value(relay.db_path(), "SELECT count(*) FROM subscription_events"), audit_rows);

    struct refusal_case_t {
        const char* name;
        std::string message;
        std::string answer;
    };
    std::string many = "[";
    // The loop writes the kinds 0 to 2000, which are 2001 values, one more than a filter may hold.
    for (int i = 0; i < 2001; ++i) many += (i > 0 ? "," : "") + std::to_string(i);
    many += "]";
    const std::string long_id(65, 's');  // 64 is the longest allowed
    const refusal_case_t refusals[] = {
        {"id too long", "[\"COUNT\",\"" + long_id + "\",{}]",
         "[\"CLOSED\",\"" + long_id + "\",\"error: subscription id too long\"]"},
        {"too many values", "[\"COUNT\",\"c2\",{\"kinds\":" + many + "}]",
         "[\"CLOSED\",\"c2\",\"invalid: a filter holds more than 2000 values\"]"},
    };
    // A refused COUNT is answered with CLOSED, and the id that is too long is repeated in full.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(client.send_text(r.message));
        EXPECT_EQ(compact(client.read()), r.answer);
    }
}

struct count_off_fixture : rules_fixture {
    std::vector<std::string> options() const override { return {"--no-count"}; }
};
using CountOff = count_off_fixture;

// Turned off, COUNT is dropped as before: the next answer is the REQ's.
TEST_F(CountOff, CountIsDroppedWithoutAnAnswer) {
    // Both messages go out on one connection before anything is read, so an answer to the COUNT
    // would arrive first. The filter of the REQ matches everything, and EOSE is its first reply
    // only because this test stores no events.
    ASSERT_TRUE(client.send_text("[\"COUNT\",\"c\",{}]"));
    ASSERT_TRUE(client.send_text("[\"REQ\",\"r\",{}]"));
    EXPECT_EQ(compact(client.read()), "[\"EOSE\",\"r\"]");
}

// A file of schema version 3 has nowhere to remember deletions: the relay says so and stops
// instead of refusing every event.
TEST(EventRulesStartUp, DeletionOnAFileNotYetUpgradedStops) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare(false));
    // Builds the old database by feeding an SQL script to the sqlite3 command, which must be
    // installed where the tests run. The paths are in single quotes for the shell, so a directory
    // with a space works but one with a single quote does not.
    const std::string make = "mkdir -p '" + relay.dir + "/db' && sqlite3 '" + relay.db_path() +
                             "' < '" OSTREL_SOURCE_DIR
                             "/tests/schema_history/autoincrement_rows_version_3.sql'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string out;
    EXPECT_EQ(
        run_relay_to_exit(relay.dir, {"-p", std::to_string(find_free_port()), "--deletion"}, &out),
        1);
    // The exit status alone could come from any start-up error, so the message is checked as well,
    // and the next check makes sure that the relay stopped before it began to listen.
    EXPECT_NE(out.find("Deletion needs the tables of schema version 4"), std::string::npos) << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
}

TEST(EventRulesInformation, SupportedNipsFollowTheSettings) {
    struct nips_case_t {
        const char* name;
        std::vector<std::string> options;
        const char* nips;
    };
    // NIPs 1, 11 and 77 appear in each case. Deletion adds 9, expiration adds 40 and COUNT adds
    // 45; the replaceable and ephemeral rules add no number. The last case turns on deletion
    // alone, which shows that 9 does not depend on the other rules.
    const nips_case_t CASES[] = {
        {"defaults", {}, "[1,11,45,77]"},
        {"every rule", ALL_RULES, "[1,9,11,40,45,77]"},
        {"deletion, no count", {"--deletion", "--no-count"}, "[1,9,11,77]"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        relay_process relay;
        relay.options = c.options;
        ASSERT_TRUE(relay.start()) << relay.output();
        const http_answer_t answer =
            http_fetch(relay.port, {"GET", "/", {{"Accept", "application/nostr+json"}}});
        json_ptr doc(cJSON_Parse(answer.body.c_str()));
        // The lists are compared as text, so their ascending order is part of what is checked.
        EXPECT_EQ(json_compact(cJSON_GetObjectItem(doc.get(), "supported_nips")), c.nips);
        // Each case stops its own relay and expects a normal exit before the next one starts.
        EXPECT_EQ(relay.stop(SIGINT), 0);
    }
}

}  // namespace
