// REQ and CLOSE against the real relay: stored answers, refusals, EOSE or CLOSED after every REQ,
// live delivery, replacement of an open id, disconnect, the audit rows, and messages that arrive in
// pieces or are too long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_signer.h"
#include "handles.h"
#include "relay_process.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

// Talks to a running relay through WebSocket clients and checks the answers, the log lines and the
// database rows that result. Events come in by two ways: insert writes rows straight into the
// database, past the relay's checks, while the live tests sign events and publish them over a
// connection. until_eose gathers the answer to one REQ, and element_text and event_member pick
// values out of the messages. Answers share one connection, so a test has to read one answer to
// its end before it sends the next request, or leftovers would be taken for the next answer. Where
// the effect is seen only in the log, wait_for_output gives the relay time to write it.
struct relay_fixture : relay_test {
    void insert(const std::string& sql) {
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(sql_exec(relay.db_path(), sql, &error)) << error;
    }
    ws_test_client& connect(ws_test_client& client) {
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. The
        // client is handed back so that a send can be chained to the call.
        EXPECT_TRUE(client.connect(relay.port));
        return client;
    }
};
using ReqClose = relay_fixture;

// The messages up to and including EOSE or CLOSED (or until none comes within the time). After a
// CLOSED it waits a moment more, so that anything sent after it for the same id is caught.
std::vector<std::string> until_eose(ws_test_client& client) {
    std::vector<std::string> messages;
    // The five seconds start again with each message, so they limit the silence and not the whole
    // answer. On a timeout the list simply lacks its closing message, which the callers' checks of
    // size or content then report.
    while (auto m = client.read(5000)) {
        messages.push_back(*m);
        if (m->rfind("[\"EOSE\"", 0) == 0) break;
        if (m->rfind("[\"CLOSED\"", 0) == 0) {
            // At most one late message is taken, and it is added to the list so that a comparison
            // with the expected answer fails.
            if (auto after = client.read(200)) messages.push_back(*after);
            break;
        }
    }
    return messages;
}

// Yields a null pointer for text that is not JSON; the cJSON getters accept null and return null
// in turn.
json_ptr parse(const std::string& text) { return json_ptr(cJSON_Parse(text.c_str())); }

std::string element_text(const std::string& message, int index) {
    // The parsed tree is a temporary that lives until the returned string is built, so no pointer
    // into it may leave this function.
    return json_string_element(parse(message).get(), index);
}

// Returns the member as JSON text, so a string keeps its quotes ("\"e2\"") while a number is bare
// ("7"). The event is element 2 of an EVENT message; for a message without one, such as EOSE, the
// result is "<absent>".
std::string event_member(const std::string& message, const char* name) {
    json_ptr m = parse(message);
    const cJSON* item = cJSON_GetObjectItem(cJSON_GetArrayItem(m.get(), 2), name);
    if (item == nullptr) return "<absent>";
    json_text_ptr text(cJSON_PrintUnformatted(item));
    return text.get();
}

// The values are pasted into the SQL unescaped, so they must hold no single quote. A null tags
// pointer stores SQL NULL, which differs from the text "[]". No event_tags row is written, so a
// test that filters by tag has to add it.
std::string row(const char* id, const char* pubkey, int created_at, int kind, const char* tags) {
    return std::string(
               "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, "
               "sig, tags) VALUES ('") +
           id + "','" + pubkey + "'," + std::to_string(created_at) + "," + std::to_string(kind) +
           ",'regular','hi','sg'," + (tags != nullptr ? std::string("'") + tags + "'" : "NULL") +
           ");";
}

TEST_F(ReqClose, StoredEventsThenEose) {
    // The tags cover the forms a stored column can have: valid JSON, unparsable text, NULL and an
    // empty list. The tag row for e1 is added by hand, with its seq looked up by id, so that the
    // #e filter can find it.
    insert(row("e1", "pa", 10, 1, "[[\"e\",\"x\"]]") + row("e2", "pa", 30, 1, "not json") +
           row("e3", "pb", 20, 7, nullptr) + row("e4", "pb", 20, 1, "[]") +
           "INSERT INTO event_tags (name, value, created_at, event_seq) "
           "SELECT 'e', 'x', 10, seq FROM events WHERE id = 'e1';");
    ws_test_client client;
    // The bare 5 among the filters is skipped and logged, and the filters after it still count.
    connect(client).send_text(R"(["REQ","s1",{"kinds":[1]},5,{"ids":["e3"]},{"#e":["x"]}])");
    // One answer for the whole REQ, newest first (ties by id), e1 once though two filters match.
    const auto got = until_eose(client);
    // Four events and the EOSE; the indexing below relies on this size, hence ASSERT.
    ASSERT_EQ(got.size(), 5u);
    const std::vector<std::string> ids = {"\"e2\"", "\"e3\"", "\"e4\"", "\"e1\""};
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(element_text(got[i], 0), "EVENT");
        EXPECT_EQ(element_text(got[i], 1), "s1");
        EXPECT_EQ(event_member(got[i], "id"), ids[i]);
    }
    EXPECT_EQ(event_member(got[0], "tags"), "[]");  // unparsable text
    EXPECT_EQ(event_member(got[1], "tags"), "[]");  // NULL
    EXPECT_EQ(event_member(got[3], "tags"), R"([["e","x"]])");
    EXPECT_EQ(got[4], "[\"EOSE\", \"s1\"]");
    EXPECT_TRUE(relay.wait_for_output("Invalid filter object: 1 elements of the REQ ignored"));
    EXPECT_TRUE(relay.wait_for_output("Total events sent: 4"));
}

// Overlapping filters of one REQ, as client libraries send them: one answer, newest first (ties
// by id), each event once, each filter within its own limit.
TEST_F(ReqClose, OverlappingFiltersGiveOneAnswerNewestFirstEachEventOnce) {
    // a2 and a3 share the time 40, so their order in an answer rests on the id alone.
    insert(row("a1", "alice000", 50, 1, "[[\"t\",\"x\"]]") + row("a2", "bob00000", 40, 1, "[]") +
           row("a3", "alice000", 40, 7, "[]") + row("a4", "bob00000", 30, 1, "[[\"t\",\"x\"]]") +
           row("a5", "carol000", 20, 7, "[]") + row("a6", "alice000", 10, 1, "[]") +
           "INSERT INTO event_tags (name, value, created_at, event_seq) "
           "SELECT 't', 'x', created_at, seq FROM events WHERE id IN ('a1', 'a4');");
    struct overlap_case_t {
        const char* name;
        const char* filters;
        std::vector<std::string> ids;
    };
    // In the case with limits, kind 1 gives its two newest, a1 and a2, and the tag filter gives a1
    // and a4. Joined without the repeat that makes a1, a2, a4: three events, although each limit
    // is 2.
    const overlap_case_t CASES[] = {
        {"kinds and an author",
         R"({"kinds":[1]},{"authors":["alice000"]})",
         {"a1", "a2", "a3", "a4", "a6"}},
        {"the same filter twice", R"({"kinds":[7]},{"kinds":[7]})", {"a3", "a5"}},
        {"limits per filter",
         R"({"kinds":[1],"limit":2},{"#t":["x"],"limit":2})",
         {"a1", "a2", "a4"}},
        {"an id inside another filter's answer", R"({"ids":["a4"]},{"#t":["x"]})", {"a1", "a4"}},
    };
    ws_test_client client;
    connect(client);
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The id "o" is used again for each case, so each REQ replaces the subscription of the one
        // before.
        ASSERT_TRUE(client.send_text(std::string(R"(["REQ","o",)") + c.filters + "]"));
        const auto got = until_eose(client);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "[\"EOSE\", \"o\"]");
        std::vector<std::string> ids;
        // The last message is the EOSE checked above, so it is left out.
        for (size_t i = 0; i + 1 < got.size(); ++i) {
            const std::string id = event_member(got[i], "id");
            // Strips the JSON quotes: "\"a1\"" has four characters, and substr(1, 2) leaves a1.
            ids.push_back(id.size() > 2 ? id.substr(1, id.size() - 2) : id);
        }
        EXPECT_EQ(ids, c.ids);
    }
}

// A REQ writes one warning for all its elements that are not filter objects, and one SQL line
// for its whole answer, however many elements and filters it holds.
TEST_F(ReqClose, LogLinesDoNotGrowWithTheRequest) {
    std::string request = R"(["REQ","many")";
    // 5000 times two characters is about 10 KB, well below the 131072 bytes at which a message is
    // dropped.
    for (int i = 0; i < 5000; ++i) request += ",7";
    for (int i = 0; i < 10; ++i) request += R"(,{"kinds":[)" + std::to_string(i) + "]}";
    request += "]";
    ws_test_client client;
    connect(client).send_text(request);
    // The database holds no events, so the EOSE is the whole answer.
    EXPECT_EQ(until_eose(client), std::vector<std::string>{"[\"EOSE\", \"many\"]"});
    // The log is waited for before its lines are counted, since a count taken too early could pass
    // by missing a line.
    EXPECT_TRUE(relay.wait_for_output("Total events sent: 0"));
    EXPECT_EQ(count_occurrences(relay.output(), "Invalid filter object"), 1u);
    EXPECT_TRUE(relay.wait_for_output("Invalid filter object: 5000 elements of the REQ ignored"));
    EXPECT_EQ(count_occurrences(relay.output(), "Executing SQL"), 1u);
}

// A CLOSED ends the subscription: no EOSE follows it.
TEST_F(ReqClose, EveryReqWithAStringIdGetsEoseOrClosed) {
    // The two ids lie on either side of the limit: 64 characters are accepted and 65 are refused.
    const std::string id65(65, 'x'), id64(64, 'y');
    struct eose_case_t {
        const char* name;
        std::string request;
        std::vector<std::string> answer;
    };
    const eose_case_t CASES[] = {
        {"no filters", R"(["REQ","bare"])", {"[\"EOSE\", \"bare\"]"}},
        {"id too long",
         "[\"REQ\",\"" + id65 + "\",{}]",
         {"[\"CLOSED\", \"" + id65 + "\", \"error: subscription id too long\"]"}},
        {"id of 64", "[\"REQ\",\"" + id64 + "\",{}]", {"[\"EOSE\", \"" + id64 + "\"]"}},
        {"empty id", R"(["REQ","",{"limit":0}])", {"[\"EOSE\", \"\"]"}},
    };
    ws_test_client client;
    connect(client);
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send_text(c.request));
        // Comparing the whole list also shows that no second closing message came for the same
        // REQ.
        EXPECT_EQ(until_eose(client), c.answer);
    }
    EXPECT_TRUE(relay.wait_for_output("Failed to create subscription"));
    // The 64-character id was kept whole, so CLOSE finds it.
    ASSERT_TRUE(client.send_text("[\"CLOSE\",\"" + id64 + "\"]"));
    EXPECT_TRUE(relay.wait_for_output("Removed subscription '" + id64 + "'"));
    // No EOSE for an id that is not a string; nothing at all for unknown types.
    for (const char* text : {R"(["REQ",5,{}])", R"(["req","x",{}])", "[\"CLOSE\"]", "{}"}) {
        ASSERT_TRUE(client.send_text(text));
    }
    // One silent wait covers the four messages above: an answer to any of them would show up here.
    EXPECT_FALSE(client.read(300).has_value());
}

TEST_F(ReqClose, PerConnectionLimitRecoversAfterClose) {
    ws_test_client client;
    connect(client);
    // Fills the connection's 20 places. The limit of 0 keeps stored events out of the answer, so
    // one message is expected for each REQ.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.send_text("[\"REQ\",\"s" + std::to_string(i) + "\",{\"limit\":0}]"));
        ASSERT_EQ(until_eose(client).size(), 1u);
    }
    ASSERT_TRUE(client.send_text(R"(["REQ","s20",{}])"));
    EXPECT_EQ(
        until_eose(client),
        (std::vector<std::string>{"[\"CLOSED\", \"s20\", \"error: too many subscriptions\"]"}));
    // Reusing an open id replaces it, so it is not refused.
    ASSERT_TRUE(client.send_text(R"(["REQ","s3",{"limit":0}])"));
    EXPECT_EQ(until_eose(client), std::vector<std::string>{"[\"EOSE\", \"s3\"]"});
    // CLOSE gets no reply, and none is waited for: messages of one connection are handled in
    // order, so the place is free by the time the next REQ is read.
    ASSERT_TRUE(client.send_text(R"(["CLOSE","s0"])"));
    ASSERT_TRUE(client.send_text(R"(["REQ","s20",{"limit":0}])"));
    EXPECT_EQ(until_eose(client), std::vector<std::string>{"[\"EOSE\", \"s20\"]"});
    EXPECT_TRUE(relay.wait_for_output("Closed subscription: s0"));
}

TEST_F(ReqClose, LiveEventsUntilCloseWithAuditRows) {
    const test_signer_t alice = make_test_signer(1);
    ws_test_client subscriber, publisher;
    connect(subscriber).send_text(R"(["REQ","feed",{"kinds":[1]},{"kinds":[7]}])");
    // Reading up to the EOSE makes sure the subscription is open before anything is published.
    ASSERT_EQ(until_eose(subscriber).size(), 1u);
    connect(publisher).send_text(R"(["REQ","own",{"kinds":[1]}])");
    ASSERT_EQ(until_eose(publisher).size(), 1u);

    test_event_t event;
    event.content = "live one";
    const std::string first = sign_test_event(alice, event);
    ASSERT_TRUE(publisher.send_text("[\"EVENT\"," + first + "]"));
    // The publisher's own subscription gets the EVENT before the OK.
    auto own = publisher.read();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(element_text(*own, 1), "own");
    auto ok = publisher.read();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(element_text(*ok, 0), "OK");
    EXPECT_NE(ok->find("true"), std::string::npos) << *ok;
    auto live = subscriber.read();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(element_text(*live, 1), "feed");
    EXPECT_EQ(event_member(*live, "content"), "\"live one\"");

    ASSERT_TRUE(subscriber.send_text(R"(["CLOSE","feed"])"));
    // CLOSE and the next EVENT travel on different connections, which have no order between them.
    // Without this wait the event could be handled first and still reach the subscriber.
    EXPECT_TRUE(relay.wait_for_output("Removed subscription 'feed'"));
    // The new content gives the event a new id; with the old one it would be a duplicate.
    event.content = "after close";
    ASSERT_TRUE(publisher.send_text("[\"EVENT\"," + sign_test_event(alice, event) + "]"));
    EXPECT_TRUE(publisher.read().has_value());  // own EVENT
    EXPECT_TRUE(publisher.read().has_value());  // OK
    EXPECT_FALSE(subscriber.read(300).has_value());

    const std::string db = relay.db_path();
    // CLOSE writes a second row for the same subscription, so the query has to pick the 'created'
    // one. That row now holds the one delivery and an end time.
    EXPECT_EQ(sql_value(db,
                        "SELECT events_sent || '|' || (ended_at IS NOT NULL) FROM "
                        "subscription_events WHERE subscription_id = 'feed' AND "
                        "event_type = 'created'"),
              "1|1");
    // This subscription received two live events but is still open, and until it ends its row
    // shows 0 sent and no end time.
    EXPECT_EQ(sql_value(db,
                        "SELECT events_sent || '|' || (ended_at IS NOT NULL) FROM "
                        "subscription_events WHERE subscription_id = 'own'"),
              "0|0");
    EXPECT_EQ(sql_value(db,
                        "SELECT count(*) FROM subscription_events WHERE event_type = "
                        "'closed' AND subscription_id = 'feed'"),
              "1");
    // One row for each delivery: the first event went to both subscriptions, the second to "own"
    // alone because "feed" was closed.
    EXPECT_EQ(sql_value(db, "SELECT group_concat(subscription_id, ',') FROM event_broadcasts"),
              "own,feed,own");
}

TEST_F(ReqClose, ReqWithAnOpenIdReplacesItAndDisconnectRemovesAll) {
    const test_signer_t bob = make_test_signer(2);
    ws_test_client subscriber, publisher;
    connect(subscriber).send_text(R"(["REQ","s",{"kinds":[1]}])");
    ASSERT_EQ(until_eose(subscriber).size(), 1u);
    subscriber.send_text(R"(["REQ","s",{"kinds":[7]}])");
    ASSERT_EQ(until_eose(subscriber).size(), 1u);
    connect(publisher);
    // Kind 1 matches just the replaced filter and kind 7 just the new one, so whatever arrives
    // tells which filter is in force.
    for (int kind : {1, 7}) {
        test_event_t event;
        event.kind = kind;
        ASSERT_TRUE(publisher.send_text("[\"EVENT\"," + sign_test_event(bob, event) + "]"));
        // The publisher has no subscription here, so this one message is the OK.
        ASSERT_TRUE(publisher.read().has_value());
    }
    auto live = subscriber.read();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(event_member(*live, "kind"), "7");
    EXPECT_FALSE(subscriber.read(300).has_value());  // once, and not for kind 1

    // The connection ends without a CLOSE, so the relay itself has to remove what was open.
    subscriber.close();
    // A total of 0 also shows that the replaced subscription left no entry of its own behind.
    EXPECT_TRUE(relay.wait_for_output("Removed subscription 's' (total: 0)"));
    test_event_t event;
    event.kind = 7;
    event.content = "nobody listens";
    ASSERT_TRUE(publisher.send_text("[\"EVENT\"," + sign_test_event(bob, event) + "]"));
    ASSERT_TRUE(publisher.read().has_value());
    // A subscription removed a second time, or under a forgotten id, would have logged this.
    EXPECT_EQ(count_occurrences(relay.output(), "not found for removal"), 0u);
}

TEST_F(ReqClose, LongMessagesAreJoinedOrDroppedWhole) {
    const test_signer_t carol = make_test_signer(3);
    ws_test_client client;
    connect(client);
    struct size_case_t {
        const char* name;
        size_t content;
        size_t piece;  // 0: one frame
        // Whether the event is accepted; a dropped message still gets an OK, but one that says
        // false.
        bool answered;
    };
    // 100 KiB is 102400 bytes and stays below the limit of 131072 even with the rest of the event
    // around it, while 200 KiB is 204800. Each size is sent whole and in pieces, so the limit has
    // to apply to the joined message and not to a single frame.
    constexpr size_case_t CASES[] = {
        {"100 KiB in one frame", 100 * 1024, 0, true},
        {"100 KiB in fragments", 100 * 1024, 3000, true},
        {"200 KiB in one frame", 200 * 1024, 0, false},
        {"200 KiB in fragments", 200 * 1024, 7000, false},
    };
    int dropped = 0;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        test_event_t event;
        event.content = std::string(c.content, 'a' + static_cast<char>(dropped));
        // The first two cases have the same content, and the shift of 3000 seconds gives them
        // different ids. Otherwise the second would be a duplicate and the final count would not
        // be 2.
        event.created_at += static_cast<int64_t>(c.piece);
        const std::string message = "[\"EVENT\"," + sign_test_event(carol, event) + "]";
        ASSERT_TRUE(c.piece == 0 ? client.send_text(message)
                                 : client.send_fragmented(message, c.piece));
        if (c.answered) {
            auto ok = client.read();
            ASSERT_TRUE(ok.has_value());
            EXPECT_NE(ok->find("true"), std::string::npos) << ok->substr(0, 300);
        } else {
            ++dropped;
            // The last argument is the running number of drops, so the line logged for the first
            // one cannot satisfy the second case.
            EXPECT_TRUE(relay.wait_for_output("Dropped a client message longer than 131072 bytes",
                                              5000, static_cast<size_t>(dropped)));
            // Its id is read as it passes: the OK refuses it (test_event_refusals.cpp).
            auto ok = client.read();
            ASSERT_TRUE(ok.has_value());
            EXPECT_NE(ok->find("false"), std::string::npos) << ok->substr(0, 300);
        }
        // The connection goes on, and nothing was answered twice.
        ASSERT_TRUE(client.send_text(R"(["REQ","after",{"limit":0}])"));
        EXPECT_EQ(until_eose(client), std::vector<std::string>{"[\"EOSE\", \"after\"]"});
        // Frees the id, so each case opens "after" as a new subscription.
        ASSERT_TRUE(client.send_text(R"(["CLOSE","after"])"));
    }
    // The two accepted events are stored, and nothing of the dropped messages is.
    EXPECT_EQ(sql_value(relay.db_path(), "SELECT count(*) FROM events"), "2");
}

}  // namespace
