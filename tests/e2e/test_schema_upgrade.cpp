// Schema upgrades by scripts/init_db.sh: a file made by any earlier db/schema.sql of ours, with
// events, tags and audit rows, comes out at the current version with every row kept, the tag
// table filled, the shape of a new file, row numbers that are never given twice, and a relay
// that serves it; a second run changes nothing. A new file, a later version and a direct run of
// db/schema.sql on an old file too.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "relay_messages.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

const std::string SOURCE = OSTREL_SOURCE_DIR;
const std::string CURRENT_VERSION = "6";
const std::string LATER_VERSION = "7";

// Runs a shell command; its standard output, or "<failed>" when it exits non-zero.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return "<failed>";
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    return pclose(pipe) == 0 ? output : "<failed>";
}

bool init_db(const std::string& dir) {
    return run("'" + SOURCE + "/scripts/init_db.sh' '" + dir + "/db'") != "<failed>";
}

std::string dump(const std::string& db) {
    return run("sqlite3 '" + db + "' .dump") + "user_version " +
           sql_value(db, "PRAGMA user_version");
}

// Columns, indexes and triggers, independent of how each table came to be.
sql_rows_t shape(const std::string& db) {
    return sql_query(
        db,
        "SELECT m.type, m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk "
        "FROM sqlite_master AS m, pragma_table_info(m.name) AS p WHERE m.type = 'table' "
        "UNION ALL SELECT type, name, 0, tbl_name, sql, 0, 0, 0 FROM sqlite_master "
        "WHERE type IN ('index', 'trigger') ORDER BY 1, 2, 3");
}

// Rows of every era's columns. e2 is deleted so that the row numbers have a gap to keep.
const char* const ROWS_SQL =
    "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) VALUES "
    "('e1', 'pa', 10, 1, 'regular', 'one', 's1', '[[\"t\",\"x\"],[\"p\",\"pb\"],[\"e\"]]'),"
    "('e2', 'pa', 20, 1, 'regular', 'two', 's2', '[[\"t\",\"x\"]]'),"
    "('e3', 'pb', 30, 7, 'regular', 'three', 's3', 'not json'),"
    "('e4', 'pb', 40, 1, 'regular', 'four', 's4', '[[\"t\",\"y\",\"extra\"],[\"n\",5],5]'),"
    "('e5', 'pc', 50, 3, 'replaceable', 'five', 's5', NULL);"
    "DELETE FROM events WHERE id = 'e2';"
    "INSERT INTO subscription_events (subscription_id, client_ip, event_type, filter_json, "
    "events_sent, ended_at) VALUES ('s1', '1.2.3.4', 'created', '[{}]', 3, 100),"
    "('s1', '1.2.3.4', 'closed', NULL, 0, NULL), ('s2', '::1', 'created', '[{\"kinds\":[1]}]', 0, "
    "NULL);"
    "INSERT INTO event_broadcasts (event_id, subscription_id, client_ip) VALUES ('e1', 's1', "
    "'1.2.3.4');";
const char* const EVENTS_SQL =
    "SELECT rowid, id, pubkey, created_at, kind, event_type, content, sig, tags, received_at "
    "FROM events ORDER BY rowid";
const char* const SUBSCRIPTIONS_SQL =
    "SELECT rowid, subscription_id, client_ip, event_type, filter_json, events_sent, ended_at, "
    "logged_at FROM subscription_events ORDER BY rowid";
const char* const BROADCASTS_SQL = "SELECT * FROM event_broadcasts ORDER BY rowid";
const char* const TAGS_SQL =
    "SELECT name, value, created_at, event_seq FROM event_tags ORDER BY event_seq, name";
// e1 is row 1 and e4 row 4 whatever the schema: only string pairs are tag rows.
const sql_rows_t EXPECTED_TAGS = {
    {"p", "pb", "10", "1"}, {"t", "x", "10", "1"}, {"t", "y", "40", "4"}};

// The tag rows of ROWS_SQL as a version 2 relay wrote them beside its inserts, here in an order
// of their own: their rowids then show that an upgrade kept them rather than deriving them again.
const char* const VERSION_2_TAG_ROWS_SQL =
    "INSERT INTO event_tags (name, value, created_at, event_seq) VALUES "
    "('t', 'y', 40, 4), ('p', 'pb', 10, 1), ('t', 'x', 10, 1);";
const char* const TAG_ROWIDS_SQL = "SELECT rowid, * FROM event_tags ORDER BY rowid";

struct earlier_schema_case_t {
    const char* name;
    const char* file;      // under tests/schema_history/
    const char* tag_rows;  // the tag rows, where the relay wrote them and no trigger; or null
    bool keeps_tag_rows;   // the upgrade keeps the file's tag rows as they are
};

const earlier_schema_case_t EARLIER_SCHEMAS[] = {
    {"first release: no tag table, no row numbers", "first_release.sql", nullptr, false},
    {"tag table keyed by event id", "tag_table_by_event_id.sql", nullptr, false},
    {"covering tag index by event id", "tag_lookup_covering_index.sql", nullptr, false},
    {"row numbers, but no version", "row_numbers_unversioned.sql", nullptr, false},
    {"version 1: tags filled by a trigger", "tag_trigger_version_1.sql", nullptr, true},
    {"version 2: tags written by the relay", "tag_rows_by_relay_version_2.sql",
     VERSION_2_TAG_ROWS_SQL, true},
    {"version 3: row numbers never given twice", "autoincrement_rows_version_3.sql",
     VERSION_2_TAG_ROWS_SQL, true},
    {"version 4: deletions remembered", "deletions_remembered_version_4.sql",
     VERSION_2_TAG_ROWS_SQL, true},
    {"version 5: retention's indexes", "retention_indexes_version_5.sql", VERSION_2_TAG_ROWS_SQL,
     true},
};

// Deletes the newest event and stores another, as an operator and then the relay would; the
// new event's seq, which must lie above every seq the file has given, or "" on failure.
std::string seq_after_deleting_newest(const std::string& db) {
    if (!sql_exec(db,
                  "DELETE FROM events WHERE seq = (SELECT max(seq) FROM events);"
                  "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, "
                  "tags) VALUES ('e6', 'pc', 60, 1, 'regular', 'six', 's6', '[]');")) {
        return "";
    }
    return sql_value(db, "SELECT seq FROM events WHERE id = 'e6'");
}

// Stored queries ordered by (created_at DESC, id) by time alone and by kind: each reads the
// index that holds that order, and no sort runs, over all rows or over a group of equal times.
void expect_ordered_plans(const std::string& db) {
    struct plan_case_t {
        const char* name;
        const char* query;
        const char* index;
    };
    constexpr plan_case_t CASES[] = {
        {"newest of all",
         "SELECT seq, created_at, id FROM events ORDER BY created_at DESC, id "
         "LIMIT 500",
         "INDEX idx_events_created_id"},
        {"newest of a kind",
         "SELECT seq, created_at, id FROM events WHERE kind = 1 "
         "ORDER BY created_at DESC, id LIMIT 500",
         "INDEX idx_events_kind_created_id (kind=?)"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        std::string plan;
        for (const auto& row : sql_query(db, std::string("EXPLAIN QUERY PLAN ") + c.query)) {
            plan += row.back() + "\n";
        }
        EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

// A directory with a new file made by init_db.sh; the caller removes it.
std::string new_file_dir() {
    const std::string dir = make_temp_dir();
    return init_db(dir) ? dir : std::string();
}

TEST(SchemaUpgrade, NewFileIsCurrentAndStaysAsItIs) {
    const std::string dir = new_file_dir();
    ASSERT_FALSE(dir.empty());
    const std::string db = dir + "/db/ostrel.db";
    EXPECT_EQ(sql_value(db, "PRAGMA user_version"), CURRENT_VERSION);
    EXPECT_EQ(sql_value(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql_value(db, "PRAGMA integrity_check"), "ok");
    relay_process plain;  // made by db/schema.sql alone, as the tests' relays are
    ASSERT_TRUE(plain.prepare());
    EXPECT_EQ(shape(plain.db_path()), shape(db));
    const std::string before = dump(db);
    ASSERT_TRUE(init_db(dir));
    EXPECT_EQ(dump(db), before);
    expect_ordered_plans(db);
    ASSERT_TRUE(sql_exec(db, ROWS_SQL));
    EXPECT_EQ(seq_after_deleting_newest(db), "6");  // e5 had 5
    run("rm -rf '" + dir + "'");
}

TEST(SchemaUpgrade, EarlierFilesComeUpToDate) {
    const std::string current = new_file_dir();
    ASSERT_FALSE(current.empty());
    const sql_rows_t current_shape = shape(current + "/db/ostrel.db");
    run("rm -rf '" + current + "'");
    for (const auto& c : EARLIER_SCHEMAS) {
        SCOPED_TRACE(c.name);
        relay_process relay;
        ASSERT_TRUE(relay.prepare(false));
        const std::string db = relay.db_path();
        ASSERT_NE(run("mkdir -p '" + relay.dir + "/db' && sqlite3 '" + db + "' < '" + SOURCE +
                      "/tests/schema_history/" + c.file + "'"),
                  "<failed>");
        std::string error;
        ASSERT_TRUE(sql_exec(db, ROWS_SQL, &error)) << error;
        if (c.tag_rows != nullptr) {
            ASSERT_TRUE(sql_exec(db, c.tag_rows, &error)) << error;
        }
        const sql_rows_t tag_rowids = sql_query(db, TAG_ROWIDS_SQL);
        const sql_rows_t events = sql_query(db, EVENTS_SQL);
        const sql_rows_t subscriptions = sql_query(db, SUBSCRIPTIONS_SQL);
        const sql_rows_t broadcasts = sql_query(db, BROADCASTS_SQL);
        ASSERT_EQ(events.size(), 4u);

        ASSERT_TRUE(init_db(relay.dir));
        EXPECT_EQ(sql_value(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(sql_value(db, "PRAGMA user_version"), CURRENT_VERSION);
        EXPECT_EQ(shape(db), current_shape);
        EXPECT_EQ(sql_query(db, EVENTS_SQL), events);
        EXPECT_EQ(sql_query(db, "SELECT seq FROM events ORDER BY seq"),
                  (sql_rows_t{{"1"}, {"3"}, {"4"}, {"5"}}));
        EXPECT_EQ(sql_query(db, SUBSCRIPTIONS_SQL), subscriptions);
        EXPECT_EQ(sql_query(db, BROADCASTS_SQL), broadcasts);
        EXPECT_EQ(sql_query(db, TAGS_SQL), EXPECTED_TAGS);
        if (c.keeps_tag_rows) {
            EXPECT_EQ(sql_query(db, TAG_ROWIDS_SQL), tag_rowids);
        }
        expect_ordered_plans(db);

        const std::string before = dump(db);
        ASSERT_TRUE(init_db(relay.dir));
        EXPECT_EQ(dump(db), before);

        // The relay serves the upgraded file: a tag query finds the old event.
        ASSERT_TRUE(relay.start()) << relay.output();
        ws_test_client client;
        ASSERT_TRUE(client.connect(relay.port));
        EXPECT_EQ(request_stored_ids(client, "s", R"({"#t":["x"]})"),
                  std::vector<std::string>{"e1"});
        client.close();
        EXPECT_EQ(relay.stop(SIGINT), 0) << relay.output();
        EXPECT_EQ(seq_after_deleting_newest(db), "6");  // e5 had 5
    }
}

// A tag row whose event is gone (seq 9, above every event's) holds its number: an event given
// 9 would be taken to have that row already and get its tag instead of its own.
TEST(SchemaUpgrade, UpgradeNumbersAboveTagRowsLeftWithoutTheirEvent) {
    const std::string dir = make_temp_dir();
    const std::string db = dir + "/db/ostrel.db";
    ASSERT_NE(run("mkdir -p '" + dir + "/db' && sqlite3 '" + db + "' < '" + SOURCE +
                  "/tests/schema_history/tag_rows_by_relay_version_2.sql'"),
              "<failed>");
    ASSERT_TRUE(sql_exec(db, std::string(ROWS_SQL) + VERSION_2_TAG_ROWS_SQL +
                                 "INSERT INTO event_tags VALUES ('t', 'gone', 90, 9);"));
    ASSERT_TRUE(init_db(dir));
    EXPECT_EQ(seq_after_deleting_newest(db), "10");
    run("rm -rf '" + dir + "'");
}

TEST(SchemaUpgrade, OtherVersionsAreRefusedUnchanged) {
    struct refused_case_t {
        const char* name;
        const char* schema;  // under tests/schema_history/, or null for the current one
        const char* command;
    };
    const refused_case_t cases[] = {
        {"db/schema.sql run directly on an earlier file", "first_release.sql", "schema"},
        {"db/schema.sql run directly on a version 2 file", "tag_rows_by_relay_version_2.sql",
         "schema"},
        {"db/schema.sql run directly on a version 3 file", "autoincrement_rows_version_3.sql",
         "schema"},
        {"db/schema.sql run directly on a version 4 file", "deletions_remembered_version_4.sql",
         "schema"},
        {"db/schema.sql run directly on a version 5 file", "retention_indexes_version_5.sql",
         "schema"},
        {"a later version, by init_db.sh", nullptr, "init_db"},
        {"a later version, by db/schema.sql", nullptr, "schema"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = make_temp_dir();
        const std::string db = dir + "/db/ostrel.db";
        if (c.schema != nullptr) {
            ASSERT_NE(run("mkdir -p '" + dir + "/db' && sqlite3 '" + db + "' < '" + SOURCE +
                          "/tests/schema_history/" + c.schema + "'"),
                      "<failed>");
            ASSERT_TRUE(sql_exec(db, ROWS_SQL));
        } else {
            ASSERT_TRUE(init_db(dir));
            ASSERT_TRUE(sql_exec(
                db, std::string(ROWS_SQL) + "PRAGMA user_version = " + LATER_VERSION + ";"));
        }
        const std::string before = dump(db);
        if (std::string(c.command) == "schema") {
            EXPECT_EQ(run("sqlite3 '" + db + "' < '" + SOURCE + "/db/schema.sql'"), "<failed>");
        } else {
            EXPECT_FALSE(init_db(dir));
        }
        EXPECT_EQ(dump(db), before);
        run("rm -rf '" + dir + "'");
    }
}

}  // namespace
