// The stored answer of a REQ over a database file, through the real sender with a fake socket
// (fake_lws.h): one answer for all of a REQ's filters, newest first and each event once, each
// filter within its own limit; and a page that passes its work budget ends the subscription
// with CLOSED, its audit row ended, nothing after it. COUNT counts what the merged answer would
// hold, past the row limit of a page and under the same work budget.
#include <gtest/gtest.h>
#include <nostr_common.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "fake_lws.h"
#include "handles.h"
#include "net/message_dispatch.h"
#include "net/outbound.h"
#include "relay_limits.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "store/database.h"
#include "store/event_tags.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"
#include "subscriptions/stored_stream.h"
#include "subscriptions/subscription_manager.h"
#include "test_json.h"

namespace {

// The text messages of a run of unmasked server frames.
std::vector<std::string> frame_texts(const std::string& bytes) {
    // Walks the bytes frame by frame. The first byte of a frame is not examined, so each frame
    // counts as one whole message, and the bytes must end at a frame boundary.
    std::vector<std::string> texts;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        uint64_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
        size_t header = 2;
        // A 7-bit length of 126 or 127 says that the real length follows in 2 or 8 bytes, highest
        // byte first. For 300 bytes the second byte is 126 and the next two are 1 and 44: 1 << 8 |
        // 44 is 300, and the header is 4 bytes long.
        if (length == 126 || length == 127) {
            const size_t width = length == 126 ? 2 : 8;
            length = 0;
            for (size_t i = 0; i < width; ++i)
                length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
            header += width;
        }
        texts.push_back(bytes.substr(at + header, length));
        at += header + length;
    }
    return texts;
}

// The pointers are borrowed, so the strings behind them must stay in place until insert has
// returned.
struct event_row_t {
    const char* id;
    const char* pubkey;
    int created_at;
    int kind;
    const char* tags;
};

// Drives requests through dispatch_client_message on the fake connection g_socket.pss and reads
// the reply from the bytes written to it. The database, the socket and the subscription manager
// are globals, so TearDown must empty each of them for the next test.
class StoredAnswer : public ::testing::Test {
protected:
    std::string dir, path, sent;
    // Spliced unescaped into every INSERT, so it must hold no single quote. MergeHoldsAcrossPages
    // makes it long so that an answer outgrows one page.
    std::string content = "c";  // of every row inserted

    void SetUp() override {
        ASSERT_EQ(nostr_init(), 0);
        dir = make_temp_dir();
        path = dir + "/relay.db";
        ASSERT_TRUE(apply_schema(path));
        ASSERT_EQ(sqlite3_open(path.c_str(), &g_db), SQLITE_OK);
        open_fake_socket("192.0.2.7", &sent);
        pthread_mutex_init(&g_socket.pss.session_lock, nullptr);
        outbound_register_connection(&g_socket.pss);
    }
    void TearDown() override {
        // The budget outlives the fixture. It is reset here as well as in the tests, because a
        // failed ASSERT may return from a test while the small budget is still set.
        set_stored_page_work_budget(STORED_PAGE_WORK_BUDGET);
        // Answers still streaming are ended first, while their subscriptions, the outbound queue
        // and the database all still exist.
        end_stored_answers(&g_socket.pss);
        // The list head is read again each round, and the loop ends because each removal takes
        // that head off the list.
        while (subscription_t* sub = g_subscription_manager.active_subscriptions)
            remove_subscription_from_manager(sub->id, sub->wsi);
        outbound_unregister_connection(&g_socket.pss);
        outbound_queue_clear(&g_socket.pss.outbound);
        finalize_cached_statements();
        sqlite3_close(g_db);
        g_db = nullptr;
        nostr_cleanup();
    }

    // Outside a transaction each INSERT commits by itself, which is why the test with the most
    // rows wraps this call in BEGIN and COMMIT. A failed check in here leaves this helper but does
    // not stop the test that called it.
    void insert(const std::vector<event_row_t>& rows) {
        for (const auto& r : rows) {
            const std::string sql =
                "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, "
                "tags) VALUES ('" +
                std::string(r.id) + "','" + r.pubkey + "'," + std::to_string(r.created_at) + "," +
                std::to_string(r.kind) + ",'regular','" + content + "','s','" + r.tags + "')";
            ASSERT_EQ(sqlite3_exec(g_db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            json_ptr tags(cJSON_Parse(r.tags));
            ASSERT_EQ(insert_event_tags(sqlite3_last_insert_rowid(g_db), r.created_at, tags.get()),
                      0);
        }
    }

    // Every message the REQ draws, its stored answer streamed to the end as the socket drains.
    std::vector<std::string> answer_to(const std::string& req) {
        sent.clear();
        service_pass_begin();
        dispatch_client_message(fake_wsi(), &g_socket.pss, req.data(), req.size());
        service_pass_end();
        // Writes at least once and goes on while messages are queued. A write that drains the
        // queue must therefore have queued the next page before it returns: an empty queue is
        // taken as the end of the answer.
        do {
            write_queued_messages(fake_wsi());
        } while (g_socket.pss.outbound.head != nullptr);
        return frame_texts(sent);
    }
};

// The ids of the EVENT messages of an answer, in order; the last message is checked to be EOSE.
std::vector<std::string> answer_ids(const std::vector<std::string>& messages, const char* sub) {
    std::vector<std::string> ids;
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        json_ptr m(cJSON_Parse(messages[i].c_str()));
        EXPECT_EQ(json_string_element(m.get(), 0), "EVENT") << messages[i];
        EXPECT_EQ(json_string_element(m.get(), 1), sub) << messages[i];
        ids.push_back(json_string_member(cJSON_GetArrayItem(m.get(), 2), "id"));
    }
    EXPECT_FALSE(messages.empty());
    if (!messages.empty()) {
        EXPECT_EQ(messages.back(), std::string("[\"EOSE\", \"") + sub + "\"]");
    }
    return ids;
}

// The rows stand in answer order. a2 and a3 share the time 40, so their order rests on the id
// alone.
const std::vector<event_row_t> ROWS = {
    {"a1", "alice000", 50, 1, R"([["t","x"]])"},
    {"a2", "bob00000", 40, 1, R"([["t","y"]])"},
    {"a3", "alice000", 40, 7, "[]"},
    {"a4", "bob00000", 30, 1, R"([["t","x"]])"},
    {"a5", "carol000", 20, 7, "[]"},
    {"a6", "alice000", 10, 1, "[]"},
};

TEST_F(StoredAnswer, OneAnswerPerReqNewestFirstEachEventOnce) {
    insert(ROWS);
    struct merge_case_t {
        const char* name;
        const char* filters;
        std::vector<std::string> ids;
    };
    // In the shared-event case kind 1 with limit 2 takes a1 and a2, and tag x with limit 2 takes
    // a1 and a4. a1 uses a place in both limits, so three events come back and not four. In the
    // case with limit 0 the first filter gives nothing, and a5 comes from the author prefix
    // "carol".
    const merge_case_t CASES[] = {
        {"two filters matching the same events",
         R"({"kinds":[1]},{"authors":["alice000"]})",
         {"a1", "a2", "a3", "a4", "a6"}},
        {"copies of one filter",
         R"({"kinds":[1]},{"kinds":[1]},{"kinds":[1]})",
         {"a1", "a2", "a4", "a6"}},
        {"each filter keeps its own limit",
         R"({"kinds":[1],"limit":1},{"kinds":[7],"limit":1})",
         {"a1", "a3"}},
        {"an event two filters share counts in both limits",
         R"({"kinds":[1],"limit":2},{"#t":["x"],"limit":2})",
         {"a1", "a2", "a4"}},
        {"a limit of 0 beside another filter",
         R"({"kinds":[7],"limit":0},{"authors":["carol"]})",
         {"a5"}},
        {"disjoint filters interleave, ties by id",
         R"({"kinds":[7]},{"#t":["y"]})",
         {"a2", "a3", "a5"}},
        {"one filter", R"({"authors":["alice000","bob00000"],"limit":3})", {"a1", "a2", "a3"}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::string req = std::string("[\"REQ\",\"m\",") + c.filters + "]";
        EXPECT_EQ(answer_ids(answer_to(req), "m"), c.ids);
    }
}

// Pages of one row each still merge exactly: every stream continues after its own last row.
TEST_F(StoredAnswer, MergeHoldsAcrossPages) {
    std::vector<event_row_t> rows;
    std::vector<std::string> ids, pubkeys;
    for (int i = 0; i < 400; ++i) {
        // Ids r1000 to r1399 have equal width, so their text order is their number order, which
        // the expected list relies on for ties.
        ids.push_back("r" + std::to_string(1000 + i));
        pubkeys.push_back(i % 3 == 0 ? "alice000" : "bob00000");
    }
    // A second loop, because rows keeps c_str() pointers: a vector still growing would move its
    // strings and leave the earlier pointers dangling.
    for (int i = 0; i < 400; ++i) {
        rows.push_back({ids[i].c_str(), pubkeys[i].c_str(), i / 4, i % 2 == 0 ? 1 : 7, "[]"});
    }
    content.assign(8000, 'c');  // the answer (about 2.5 MB) takes several pages
    insert(rows);
    const std::vector<std::string> got = answer_ids(
        answer_to(R"(["REQ","p",{"kinds":[1]},{"authors":["alice000"]},{"kinds":[7],"limit":50}])"),
        "p");
    // Newest first; within one created_at (four rows), ids ascending.
    std::vector<std::string> expected;
    // Rebuilds the union of the three filters by hand. Time 99 has rows 396 to 399, and all four
    // qualify. Time 0 has rows 0 to 3, where row 1 is left out: it is kind 7, not by alice000, and
    // older than the newest 50 of its kind.
    for (int t = 99; t >= 0; --t) {
        for (int i = t * 4; i < t * 4 + 4; ++i) {
            const bool kind1 = i % 2 == 0, alice = i % 3 == 0;
            // kinds 7 keeps its newest 50 rows: i >= 300 among the odd ones.
            const bool kind7_newest = i % 2 == 1 && i >= 300;
            if (kind1 || alice || kind7_newest) expected.push_back(ids[i]);
        }
    }
    EXPECT_EQ(got, expected);
}

TEST_F(StoredAnswer, PageOverItsWorkBudgetEndsTheSubscriptionWithClosed) {
    std::vector<event_row_t> rows;
    std::vector<std::string> ids;
    for (int i = 0; i < 3000; ++i) ids.push_back("w" + std::to_string(10000 + i));
    for (int i = 0; i < 3000; ++i) rows.push_back({ids[i].c_str(), "alice000", i, 1, "[]"});
    insert(rows);
    set_stored_page_work_budget(2000);
    // The first filter matches nothing and the second matches all 3000 rows. The limit of 2000
    // work units is meant to be passed before the answer is complete.
    const std::vector<std::string> messages = answer_to(R"(["REQ","costly",{"#t":["absent"]},{}])");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(),
              "[\"CLOSED\", \"costly\", \"error: the stored query took too much work; narrow its "
              "filters\"]");
    // Events may already have gone out when the budget runs out, but an EOSE among them would fail
    // here. rfind with position 0 tests for a prefix.
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i].rfind("[\"EVENT\", \"costly\"", 0), 0u) << messages[i];
    }
    // Both counts must drop: the manager's total and the one kept for the connection.
    EXPECT_EQ(g_subscription_manager.total_subscriptions, 0);
    EXPECT_EQ(g_socket.pss.subscription_count, 0);
    EXPECT_EQ(sql_value(path,
                        "SELECT count(*) FROM subscription_events WHERE subscription_id = "
                        "'costly' AND event_type = 'closed'"),
              "1");
    EXPECT_EQ(sql_value(path,
                        "SELECT count(*) FROM subscription_events WHERE subscription_id = "
                        "'costly' AND event_type = 'created' AND ended_at IS NULL"),
              "0");

    // Within the budget the same REQ is answered whole.
    set_stored_page_work_budget(STORED_PAGE_WORK_BUDGET);
    // The same subscription id is accepted again after its CLOSED. The second filter gives no
    // limit, so it stops at the default although 3000 rows match.
    EXPECT_EQ(answer_ids(answer_to(R"(["REQ","costly",{"#t":["absent"]},{}])"), "costly").size(),
              static_cast<size_t>(DEFAULT_QUERY_LIMIT));
}

// More rows than a page may hold: a count is not cut at the row limit of a stored answer, and
// an event that several filters match counts once.
TEST_F(StoredAnswer, CountCoversEveryMatchAndEachEventOnce) {
    std::vector<event_row_t> rows;
    std::vector<std::string> ids;
    const int total = 2 * MAX_QUERY_LIMIT;
    for (int i = 0; i < total; ++i) ids.push_back("n" + std::to_string(100000 + i));
    for (int i = 0; i < total; ++i) {
        rows.push_back(
            {ids[i].c_str(), i % 2 == 0 ? "alice000" : "bob00000", i, i % 3 == 0 ? 7 : 1, "[]"});
    }
    ASSERT_EQ(sqlite3_exec(g_db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    insert(rows);
    ASSERT_EQ(sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    struct count_case_t {
        const char* name;
        const char* filters;
        // An independent statement of the filter. The expected count comes from running it on the
        // table, so it follows total without fixed numbers.
        const char* where;  // the same events in SQL
    };
    // Two of every three rows have kind 1, which is more than MAX_QUERY_LIMIT, and the limit of 10
    // must not cut the count. For the overlap, four of every six rows are kind 7 or by alice000,
    // and those that are both count once. created_at is the row number, so the window holds 100
    // rows.
    const count_case_t CASES[] = {
        {"one kind past the page limit", R"({"kinds":[1],"limit":10})", "kind = 1"},
        {"overlapping filters", R"({"kinds":[7]},{"authors":["alice000"]})",
         "kind = 7 OR pubkey = 'alice000'"},
        {"a window", R"({"since":100,"until":199})", "created_at BETWEEN 100 AND 199"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> messages =
            answer_to(std::string("[\"COUNT\",\"n\",") + c.filters + "]");
        // A count is one message, with no EOSE after it.
        ASSERT_EQ(messages.size(), 1u);
        const std::string expected =
            sql_value(path, std::string("SELECT count(*) FROM events WHERE ") + c.where);
        json_ptr m(cJSON_Parse(messages[0].c_str()));
        EXPECT_EQ(json_string_element(m.get(), 0), "COUNT") << messages[0];
        EXPECT_EQ(json_compact(cJSON_GetArrayItem(m.get(), 2)), "{\"count\":" + expected + "}");
    }
    // A COUNT must leave no trace: no subscription stays registered and no audit row is written.
    EXPECT_EQ(g_subscription_manager.total_subscriptions, 0);
    EXPECT_EQ(sql_value(path, "SELECT count(*) FROM subscription_events"), "0");
}

TEST_F(StoredAnswer, CountOverItsWorkBudgetIsClosed) {
    std::vector<event_row_t> rows;
    std::vector<std::string> ids;
    for (int i = 0; i < 3000; ++i) ids.push_back("w" + std::to_string(10000 + i));
    for (int i = 0; i < 3000; ++i) rows.push_back({ids[i].c_str(), "alice000", i, 1, "[]"});
    insert(rows);
    set_stored_page_work_budget(2000);
    // The whole reply is compared, so a partial count sent ahead of the CLOSED would fail.
    EXPECT_EQ(answer_to(R"(["COUNT","costly",{"#t":["absent"]},{}])"),
              std::vector<std::string>{"[\"CLOSED\", \"costly\", \"error: the stored query took "
                                       "too much work; narrow its filters\"]"});
    EXPECT_EQ(g_subscription_manager.total_subscriptions, 0);
    set_stored_page_work_budget(STORED_PAGE_WORK_BUDGET);
    const std::vector<std::string> counted =
        answer_to(R"(["COUNT","costly",{"#t":["absent"]},{}])");
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_NE(counted[0].find("3000"), std::string::npos) << counted[0];
}

}  // namespace
