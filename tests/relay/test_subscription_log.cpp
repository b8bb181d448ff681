// The activity log through the manager, against a database file: the "created" row and its
// filter text, the "closed" row, and ended_at / events_sent on that subscription's row only.
#include <gtest/gtest.h>

#include <string>

#include "handles.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "store/database.h"
#include "store/statement_cache.h"
#include "subscriptions/subscription_log.h"
#include "subscriptions/subscription_manager.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Two connections for the tests, told apart by the addresses of these ints alone. Neither is a
// real lws object, so a test here must not reach code that would use the pointer as one.
int connection_a, connection_b;
struct lws* wsi_a() {
    return reinterpret_cast<struct lws*>(&connection_a);
}
struct lws* wsi_b() {
    return reinterpret_cast<struct lws*>(&connection_b);
}

// gtest's ASSERT macros need a function that returns void, so a failure here is only recorded and
// the caller goes on with whatever pointer create_subscription gave.
subscription_t* add(const char* id, struct lws* wsi, const char* filters_text,
                    const char* client_ip = "127.0.0.1") {
    json_ptr filters(cJSON_Parse(filters_text));
    subscription_t* sub = create_subscription(id, wsi, filters.get(), client_ip);
    EXPECT_NE(sub, nullptr);
    EXPECT_EQ(add_subscription_to_manager(sub), 0);
    return sub;
}

// Puts a table's compact text into cJSON_Print's layout, with its line breaks and tabs, so that it
// can be compared with the stored text character by character. Member order survives the round
// trip and is therefore checked too.
std::string printed(const char* json) {
    json_ptr value(cJSON_Parse(json));
    json_text_ptr text(cJSON_Print(value.get()));
    return text.get();
}

// There is no SetUp: a test chooses its schema by calling open_database itself. The code under
// test works through the global g_db, while the checks reach the same file by its path.
struct SubscriptionLog : ::testing::Test {
    std::string dir, path;
    void open_database(bool with_schema) {
        dir = make_temp_dir();
        path = dir + "/audit.db";
        if (with_schema) {
            ASSERT_TRUE(apply_schema(path));
        } else {
            // One unrelated table makes this a real database that has neither subscription_events
            // nor event_broadcasts.
            ASSERT_TRUE(sql_exec(path, "CREATE TABLE events (id TEXT);"));
        }
        ASSERT_EQ(sqlite3_open(path.c_str(), &g_db), SQLITE_OK);
    }
    void TearDown() override {
        // Removal comes before the database is closed because it writes to the log through g_db.
        while (subscription_t* sub = g_subscription_manager.active_subscriptions) {
            remove_subscription_from_manager(sub->id, sub->wsi);
        }
        // sqlite3_close refuses with SQLITE_BUSY while prepared statements are left, so the cached
        // ones go first.
        finalize_cached_statements();
        if (g_db != nullptr) sqlite3_close(g_db);
        // The next test must start without a handle to a closed database.
        g_db = nullptr;
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

TEST_F(SubscriptionLog, CreatedRowHoldsTheFiltersAsUnderstood) {
    open_database(true);
    struct text_case_t {
        const char* name;
        const char* filters;
        const char* recorded;
    };
    // In the last case 10.2 and 20.7 are recorded as 10 and 20, the negative limit disappears, and
    // the members come out in a fixed order with the tag filter last, whatever order the client
    // used.
    constexpr text_case_t CASES[] = {
        {"zero since left out", R"([{"kinds":[1],"since":0,"limit":10,"#e":["abc"]}])",
         R"([{"kinds":[1],"limit":10,"#e":["abc"]}])"},
        {"member names in lower case", R"([{"Kinds":[1]}])", R"([{"kinds":[1]}])"},
        {"non-array kinds dropped", R"([{"kinds":"1"}])", R"([{}])"},
        {"order and truncation",
         R"([{"#p":["x"],"until":20.7,"since":10.2,"ids":["a"],"authors":["b"],"limit":-3}, {}])",
         R"([{"authors":["b"],"ids":["a"],"since":10,"until":20,"#p":["x"]},{}])"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        subscription_t* sub = add(c.name, wsi_a(), c.filters);
        // The rows of all the cases pile up in one table, so each case finds its own by the row id
        // kept in the subscription.
        const std::string where = "rowid = " + std::to_string(sub->created_row_id);
        EXPECT_EQ(sql_value(path, "SELECT filter_json FROM subscription_events WHERE " + where),
                  printed(c.recorded));
        // In SQL, joining NULL with || makes the whole result NULL; coalesce turns an unset
        // ended_at into 'open' so the other columns can still be compared.
        EXPECT_EQ(sql_value(path,
                            "SELECT subscription_id || '|' || client_ip || '|' || "
                            "event_type || '|' || events_sent || '|' || "
                            "coalesce(ended_at, 'open') FROM subscription_events WHERE " +
                                where),
                  std::string(c.name) + "|127.0.0.1|created|0|open");
    }
}

TEST_F(SubscriptionLog, ClosingUpdatesOnlyItsOwnRow) {
    open_database(true);
    // An earlier subscription with the same id, already closed, and one on another connection.
    subscription_t* earlier = add("feed", wsi_a(), "[{}]");
    // Row ids are copied out while the subscription is still registered; the pointer is not used
    // after the removal.
    const int64_t earlier_row = earlier->created_row_id;
    // Nothing is broadcast here, so the counts are set by hand. Different values, 4 and 7, show
    // which closing wrote to which row.
    earlier->events_sent = 4;
    ASSERT_EQ(remove_subscription_from_manager("feed", wsi_a()), 0);
    subscription_t* elsewhere = add("feed", wsi_b(), "[{}]", "10.0.0.2");
    const int64_t elsewhere_row = elsewhere->created_row_id;
    subscription_t* current = add("feed", wsi_a(), "[{}]");
    const int64_t current_row = current->created_row_id;
    // A row id of 0 means that no "created" row was written.
    ASSERT_NE(current_row, 0);
    current->events_sent = 7;
    ASSERT_EQ(remove_subscription_from_manager("feed", wsi_a()), 0);

    // Gives events_sent and whether ended_at is set, so "7|1" is a closed row with seven events
    // sent.
    auto row = [&](int64_t rowid) {
        return sql_value(path,
                         "SELECT events_sent || '|' || (ended_at IS NOT NULL) FROM "
                         "subscription_events WHERE rowid = " +
                             std::to_string(rowid));
    };
    EXPECT_EQ(row(earlier_row), "4|1");
    EXPECT_EQ(row(current_row), "7|1");
    // Same id but another connection, and still open: neither closing may touch it.
    EXPECT_EQ(row(elsewhere_row), "0|0");
    // Each of the two removals also adds a "closed" row. Its own ended_at stays null, since the
    // end time goes on the "created" row. Without coalesce, group_concat would skip the nulls and
    // the rows would not show.
    EXPECT_EQ(sql_value(path,
                        "SELECT group_concat(client_ip || ':' || coalesce(ended_at, 'null')"
                        ", ',') FROM subscription_events WHERE event_type = 'closed'"),
              "127.0.0.1:null,127.0.0.1:null");
}

TEST_F(SubscriptionLog, BroadcastRowAndMissingClientAddress) {
    open_database(true);
    subscription_t* sub = add("nobody", wsi_a(), "[{}]", nullptr);
    EXPECT_STREQ(sub->client_ip, "");
    log_event_broadcast("ev1", sub->id, sub->client_ip);
    log_event_broadcast(nullptr, sub->id, sub->client_ip);
    ASSERT_EQ(remove_subscription_from_manager("nobody", wsi_a()), 0);
    EXPECT_EQ(sql_value(path,
                        "SELECT group_concat(event_type || ':' || client_ip, ',') FROM "
                        "subscription_events"),
              "created:,closed:");
    EXPECT_EQ(sql_value(path,
                        "SELECT event_id || '|' || subscription_id || '|' || client_ip "
                        "FROM event_broadcasts"),
              "ev1|nobody|");
    // Called directly, a null address is recorded as "unknown". The removal above passed the
    // subscription's own address, an empty string, and that was recorded as it stood.
    log_subscription_closed("x", nullptr, 0);
    EXPECT_EQ(sql_value(path,
                        "SELECT client_ip FROM subscription_events WHERE "
                        "subscription_id = 'x'"),
              "unknown");
}

TEST_F(SubscriptionLog, WithoutAuditTablesOrDatabaseNothingFails) {
    // The second pass opens nothing and relies on the first having set g_db back to null.
    for (bool with_database : {true, false}) {
        SCOPED_TRACE(with_database ? "no audit tables" : "no database");
        if (with_database) open_database(false);
        CaptureStdout();
        subscription_t* sub = add("quiet", wsi_a(), R"([{"kinds":[1]}])");
        EXPECT_EQ(sub->created_row_id, 0);
        log_event_broadcast("ev", "quiet", "127.0.0.1");
        EXPECT_EQ(remove_subscription_from_manager("quiet", wsi_a()), 0);
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("Added subscription 'quiet' (total: 1)"), std::string::npos);
        EXPECT_NE(out.find("Removed subscription 'quiet' (total: 0)"), std::string::npos);
        // A missing table or database must leave the log silent, not only harmless to the return
        // codes.
        EXPECT_EQ(out.find("ERROR"), std::string::npos);
        EXPECT_EQ(out.find("WARNING"), std::string::npos);
        // The same closing steps as in TearDown, needed here between the passes; TearDown then
        // finds g_db null.
        finalize_cached_statements();
        if (g_db != nullptr) sqlite3_close(g_db);
        g_db = nullptr;
    }
}

}  // namespace
