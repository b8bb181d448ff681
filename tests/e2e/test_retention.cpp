// Retention through the real relay: audit rows past their age go in batches (a subscription's
// rows by its end, a run's left-open rows not before this run closes them), an open
// subscription keeps its deliveries until it ends, events of listed kinds and ranges go past
// their age with their tag rows, also those stored while the relay runs; a faulty [retention]
// section or a file without the retention indexes stops the start.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "event_signer.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

constexpr int64_t DAY = 86400;
const std::string ERR = "\033[31m[ERROR]\033[0m ";

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string ago(int64_t seconds) { return std::to_string(now() - seconds); }

// A relay prepared with a configuration file and started with a batch of 10 rows and a check
// every 100 ms, so that a few dozen rows take several batches and rows written while it runs
// are met soon.
struct retention_fixture : relay_test {
    bool start_in_setup() const override { return false; }
    void SetUp() override {
        relay_test::SetUp();
        ASSERT_TRUE(relay.prepare());
    }
    void start(const std::string& config) {
        write_file(relay.dir + "/relay.toml", config);
        relay.options = {"--config", "relay.toml"};
        setenv("OSTREL_TEST_RETENTION_BATCH_ROWS", "10", 1);
        setenv("OSTREL_TEST_RETENTION_CHECK_MS", "100", 1);
        const bool started = relay.start();
        unsetenv("OSTREL_TEST_RETENTION_BATCH_ROWS");
        unsetenv("OSTREL_TEST_RETENTION_CHECK_MS");
        ASSERT_TRUE(started) << relay.output() << relay.errors();
    }
    void exec(const std::string& sql) {
        std::string error;
        ASSERT_TRUE(sql_exec(relay.db_path(), sql, &error)) << error;
    }
    std::string count(const std::string& table, const std::string& where) {
        return sql_value(relay.db_path(), "SELECT count(*) FROM " + table + " WHERE " + where);
    }
    // Waits until the count reaches want (the relay prunes between its passes).
    bool count_becomes(const std::string& table, const std::string& where, const std::string& want,
                       int timeout_ms = 10000) {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            if (count(table, where) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};
using Retention = retention_fixture;

// n broadcast rows of subscription sub from client ip, delivered at the given time.
std::string broadcasts_sql(int n, const std::string& sub, const std::string& ip,
                           const std::string& at) {
    return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
           std::to_string(n) +
           ") INSERT INTO event_broadcasts (event_id, subscription_id, client_ip, delivered_at) "
           "SELECT printf('%064d', i), '" +
           sub + "', '" + ip + "', " + at + " FROM c;";
}

struct audit_row_case_t {
    const char* name;  // also the row's subscription id
    const char* event_type;
    int64_t logged_days_ago;
    int64_t ended_days_ago;  // -1: NULL
    bool kept;
};

const audit_row_case_t AUDIT_ROWS[] = {
    {"ended long ago", "created", 41, 40, false},
    {"closed long ago", "closed", 40, -1, false},
    {"ended yesterday after a long life", "created", 100, 1, true},
    {"closed yesterday", "closed", 1, -1, true},
    // A killed run left it open: this run's start ends it now, so it stays another 30 days.
    {"left open by a killed run", "created", 40, -1, true},
};

TEST_F(Retention, AuditRowsPastTheAgeGoInBatches) {
    for (const auto& c : AUDIT_ROWS) {
        exec(
            "INSERT INTO subscription_events (subscription_id, client_ip, event_type, "
            "filter_json, ended_at, logged_at) VALUES ('" +
            std::string(c.name) + "', '10.0.0.1', '" + c.event_type + "', '[{}]', " +
            (c.ended_days_ago < 0 ? std::string("NULL") : ago(c.ended_days_ago * DAY)) + ", " +
            ago(c.logged_days_ago * DAY) + ");");
    }
    exec(broadcasts_sql(35, "old", "10.0.0.1", ago(31 * DAY)) +
         broadcasts_sql(3, "recent", "10.0.0.1", ago(29 * DAY)));
    start("[retention]\naudit_days = 30\n");
    EXPECT_TRUE(relay.wait_for_output("Pruned 35 broadcast rows"));
    EXPECT_TRUE(relay.wait_for_output("Pruned 2 subscription rows"));
    EXPECT_EQ(count("event_broadcasts", "subscription_id = 'old'"), "0");
    EXPECT_EQ(count("event_broadcasts", "subscription_id = 'recent'"), "3");
    for (const auto& c : AUDIT_ROWS) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count("subscription_events", std::string("subscription_id = '") + c.name + "'"),
                  c.kept ? "1" : "0");
    }
}

// The deliveries of an open subscription stay however old, also where they fill whole batches
// between rows that go; once it is closed they go too.
TEST_F(Retention, OpenSubscriptionKeepsItsDeliveriesUntilItEnds) {
    start("[retention]\naudit_days = 1\n");
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    ASSERT_TRUE(request_stored_ids(client, "live", "{\"kinds\":[1]}").has_value());
    ASSERT_TRUE(
        count_becomes("subscription_events", "subscription_id = 'live' AND ended_at IS NULL", "1"));
    // 25 of the open subscription's and 25 of another's, in turn by delivery time; the same
    // id from another address is another subscription.
    std::string sql = "BEGIN;";
    for (int i = 0; i < 50; ++i) {
        sql +=
            "INSERT INTO event_broadcasts (event_id, subscription_id, client_ip, "
            "delivered_at) VALUES ('e', 'live', '" +
            std::string(i % 2 == 0 ? "127.0.0.1" : "10.0.0.2") + "', " + ago(5 * DAY - i) + ");";
    }
    exec(sql + "COMMIT;");
    EXPECT_TRUE(count_becomes("event_broadcasts", "client_ip = '10.0.0.2'", "0"));
    EXPECT_EQ(count("event_broadcasts", "client_ip = '127.0.0.1'"), "25");
    ASSERT_TRUE(client.send_text("[\"CLOSE\",\"live\"]"));
    EXPECT_TRUE(count_becomes("event_broadcasts", "1", "0"));
    // The subscription's own rows ended just now: they stay.
    EXPECT_EQ(count("subscription_events", "subscription_id = 'live'"), "2");
    client.close();
}

struct event_case_t {
    const char* name;  // also the event's content
    int32_t kind;
    int64_t age_seconds;
    bool kept;
};

const event_case_t EVENT_CASES[] = {
    {"listed kind, older", 20001, 7200, false},
    {"listed kind, younger", 20001, 60, true},
    {"first kind of the range", 30000, 7200, false},
    {"last kind of the range", 30009, 7200, false},
    {"kind past the range", 30010, 7200, true},
    {"unlisted kind", 20002, 7200, true},
    {"second rule, within its age", 1, 7200, true},
    {"second rule, past its age", 1, 20 * DAY, false},
};

const char* const EVENT_RULES_CONFIG =
    "[[retention.events]]\nkinds = [20001, [30000, 30009]]\nseconds = 3600\n"
    "[[retention.events]]\nkinds = [1]\nseconds = 864000\n";

// Stores an event with one tag row, as the relay would have written it.
std::string event_sql(const std::string& id, int32_t kind, const std::string& created_at,
                      const std::string& content) {
    return "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
           "VALUES ('" +
           id + "', 'pk', " + created_at + ", " + std::to_string(kind) + ", 'regular', '" +
           content +
           "', 's', '[[\"t\",\"x\"]]');"
           "INSERT INTO event_tags (name, value, created_at, event_seq) SELECT 't', 'x', "
           "created_at, seq FROM events WHERE id = '" +
           id + "';";
}

TEST_F(Retention, EventsOfListedKindsGoPastTheirAgeWithTheirTags) {
    std::string sql = "BEGIN;";
    for (const auto& c : EVENT_CASES) sql += event_sql(c.name, c.kind, ago(c.age_seconds), c.name);
    for (int i = 0; i < 25; ++i) sql += event_sql("bulk" + std::to_string(i), 20001, ago(DAY), "");
    exec(sql + "COMMIT;");
    start(EVENT_RULES_CONFIG);
    EXPECT_TRUE(relay.wait_for_output("Pruned 29 events of retained kinds"));
    for (const auto& c : EVENT_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count("events", std::string("content = '") + c.name + "'"), c.kept ? "1" : "0");
    }
    EXPECT_EQ(count("event_tags", "event_seq NOT IN (SELECT seq FROM events)"), "0");
    EXPECT_EQ(count("event_tags", "1"), count("events", "1"));

    // One stored while the relay runs goes at a later check.
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    const test_signer_t signer = make_test_signer(31);
    const std::string old = sign_test_event(
        signer, {.created_at = now() - 7200, .kind = 20001, .content = "published"});
    const ok_reply_t ok = publish_event(client, old);
    ASSERT_TRUE(ok.accepted) << ok.message;
    EXPECT_TRUE(count_becomes("events", "content = 'published'", "0"));
    EXPECT_EQ(count("events", "1"), "4");
    client.close();
}

struct bad_retention_case_t {
    const char* name;
    const char* file;
    const char* line;
};

const bad_retention_case_t BAD_RETENTION_CASES[] = {
    {"days out of range", "[retention]\naudit_days = -1\n",
     "bad.toml:2: key 'retention.audit_days' is out of range (0 to 36500)"},
    {"rules not tables", "[retention]\nevents = [1, 2]\n",
     "bad.toml:2: key 'retention.events' must be an array of tables"},
    {"rule without seconds", "[[retention.events]]\nkinds = [1]\n",
     "bad.toml:1: key 'retention.events' needs kinds and seconds in each rule"},
    {"empty kinds", "[[retention.events]]\nkinds = []\nseconds = 5\n",
     "bad.toml:2: key 'retention.events.kinds' must be a list of kinds and [first, last] ranges"},
    {"kind out of range", "[[retention.events]]\nkinds = [65536]\nseconds = 5\n",
     "bad.toml:2: key 'retention.events.kinds' holds a kind out of range (0 to 65535)"},
    {"reversed range", "[[retention.events]]\nkinds = [[5, 4]]\nseconds = 5\n",
     "bad.toml:2: key 'retention.events.kinds' holds a kind out of range (0 to 65535)"},
    {"zero seconds", "[[retention.events]]\nkinds = [1]\nseconds = 0\n",
     "bad.toml:3: key 'retention.events.seconds' is out of range (1 to 3153600000)"},
    {"unknown key in a rule", "[[retention.events]]\nkinds = [1]\nseconds = 5\nage = 3\n",
     "bad.toml:4: unknown key 'retention.events.age'"},
};

TEST(RetentionConfig, FaultyRulesStopTheStartWithOneLine) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    for (const auto& c : BAD_RETENTION_CASES) {
        SCOPED_TRACE(c.name);
        write_file(relay.dir + "/bad.toml", c.file);
        std::string out;
        EXPECT_EQ(run_relay_to_exit(relay.dir, {"--config", "bad.toml"}, &out), 1);
        EXPECT_EQ(out, ERR + c.line + "\n");
    }
}

// A file of schema version 4 lacks the indexes that keep the batches off full scans.
TEST(RetentionConfig, AuditRetentionRefusesAFileWithoutItsIndexes) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare(false));
    const std::string make = "mkdir -p '" + relay.dir + "/db' && sqlite3 '" + relay.db_path() +
                             "' < '" + OSTREL_SOURCE_DIR +
                             "/tests/schema_history/deletions_remembered_version_4.sql' >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    write_file(relay.dir + "/relay.toml", "[retention]\naudit_days = 30\n");
    std::string out;
    EXPECT_EQ(run_relay_to_exit(relay.dir, {"--config", "relay.toml"}, &out), 1);
    EXPECT_NE(out.find(ERR + "Audit retention needs the indexes of schema version 5: run "
                             "scripts/init_db.sh"),
              std::string::npos)
        << out;
}

}  // namespace
