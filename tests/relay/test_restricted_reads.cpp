// Restricted reads below the network: the stored-event statement for a reader against a
// database file (rows, limits, the text bound, the plans) and its agreement with the live test
// of one delivery, for every reader and event of a small set.
#include <gtest/gtest.h>
#include <utils.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/auth_settings.h"
#include "access/connection_auth.h"
#include "access/restricted_reads.h"
#include "handles.h"
#include "net/websocket_server.h"
#include "relay_process.h"
#include "relay_settings.h"
#include "store/database.h"
#include "store/event_tags.h"
#include "store/filter_sql.h"
#include "store/statement_cache.h"

namespace {

// Repeats one digit to the 64 characters of a 32-byte key, so 'a' gives 32 bytes of 0xaa. The
// character must be a hex digit, because reader_t decodes the result and expects that to succeed.
std::string hex_key(char c) { return std::string(64, c); }

// One event to insert. tags is JSON text that is spliced unescaped into the INSERT and also parsed
// for the tag rows, so it must be valid JSON without a single quote. created_at rises down ROWS,
// so an unrestricted answer is the list read from the bottom: n2, wrap_cb, wrap_cd, dm_ab, n1.
struct row_t {
    std::string id, pubkey;
    int64_t created_at;
    int kind;
    std::string tags;
};

// Newest first: a note, direct messages and gift wraps between a..d.
const std::vector<row_t> ROWS = {
    {"n1", hex_key('a'), 10, 1, "[]"},
    {"dm_ab", hex_key('a'), 20, 4, "[[\"p\",\"" + hex_key('b') + "\"]]"},
    {"wrap_cd", hex_key('c'), 30, 1059, "[[\"p\",\"" + hex_key('d') + "\"]]"},
    {"wrap_cb", hex_key('c'), 40, 1059, "[[\"e\",\"x\"],[\"p\",\"" + hex_key('b') + "\"]]"},
    {"n2", hex_key('c'), 50, 1, "[[\"p\",\"" + hex_key('b') + "\"]]"},
};

// Gives each test a fresh database file behind the process-wide g_db and turns restricted reads on
// in g_auth_settings. ids_for and reader_t work through these globals, so they need SetUp to have
// run.
struct RestrictedReadsSql : ::testing::Test {
    std::string dir;
    // Copied when the fixture is constructed, before SetUp touches the global. TearDown puts it
    // back whole, which also undoes a test's changes to the list of restricted kinds.
    auth_settings_t saved = g_auth_settings;
    void SetUp() override {
        dir = make_temp_dir();
        const std::string path = dir + "/ostrel.db";
        ASSERT_TRUE(apply_schema(path));
        ASSERT_EQ(sqlite3_open(path.c_str(), &g_db), SQLITE_OK);
        g_auth_settings.enabled = true;
        g_auth_settings.challenge = AUTH_CHALLENGE_WHEN_NEEDED;  // nothing is sent
        // The kind list keeps the value it already has. The expected answers need it to cover
        // kinds 4 and 1059 and to leave out kind 1.
        g_auth_settings.restricted_reads = true;
        ASSERT_EQ(sqlite3_exec(g_db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        for (const row_t& r : ROWS) {
            const std::string sql =
                "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, "
                "tags) VALUES ('" +
                r.id + "','" + r.pubkey + "'," + std::to_string(r.created_at) + "," +
                std::to_string(r.kind) + ",'regular','c','s','" + r.tags + "')";
            ASSERT_EQ(sqlite3_exec(g_db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            json_ptr tags(cJSON_Parse(r.tags.c_str()));
            // The row id is read directly after the event's own INSERT, since a later insert on
            // this connection would replace it and tie the tag rows to the wrong event.
            ASSERT_EQ(insert_event_tags(sqlite3_last_insert_rowid(g_db), r.created_at, tags.get()),
                      0);
        }
        ASSERT_EQ(sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void TearDown() override {
        g_auth_settings = saved;
        // Must come before sqlite3_close, which returns SQLITE_BUSY and leaves the connection open
        // while a prepared statement still exists.
        finalize_cached_statements();
        sqlite3_close(g_db);
        g_db = nullptr;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// A connection record authenticated as the given pubkeys (hex), freed with it.
struct reader_t {
    per_session_data pss{};
    // An empty list leaves the connection open but unauthenticated, which is the "nobody" reader
    // of the tests. The checks are EXPECT because gtest's fatal ASSERT cannot be used in a
    // constructor.
    explicit reader_t(const std::vector<std::string>& pubkeys) {
        connection_auth_open(nullptr, &pss);
        for (const std::string& hex : pubkeys) {
            unsigned char bytes[32];
            EXPECT_EQ(nostr_hex_to_bytes(hex.c_str(), bytes, 32), 0);
            EXPECT_EQ(connection_auth_add(&pss, bytes), 0);
        }
    }
    ~reader_t() { connection_auth_close(&pss); }
    // Copying is barred because a copy's destructor would run connection_auth_close a second time
    // over the same state.
    reader_t(const reader_t&) = delete;
    reader_t& operator=(const reader_t&) = delete;
};

// The ids of filter_text's statement for reader, newest first, at most row_limit.
std::vector<std::string> ids_for(const char* filter_text, const reader_t& reader, int row_limit,
                                 std::string* sql = nullptr) {
    json_ptr json(cJSON_Parse(filter_text));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    // page.reader_pubkeys only borrows this text, so the owner is declared here and lives until
    // the statement has run.
    json_text_ptr pubkeys(restricted_reader_pubkeys(&reader.pss));
    // The zeroed fields make this a first page: no cursor to continue after and no upper bound
    // from max_seq.
    stored_page_t page{};
    page.row_limit = row_limit;
    page.restricted = 1;
    page.reader_pubkeys = pubkeys.get();
    std::vector<std::string> ids;
    stored_query_t query;
    if (build_stored_query(filter, &page, &query) != 0) {
        free_subscription_filter(filter);
        // A refused build returns a marker that no expected list contains. Otherwise it would pass
        // for the empty answer that some cases expect.
        return {"<not built>"};
    }
    if (sql != nullptr) *sql = query.sql;
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(g_db, query.sql, -1, &raw, nullptr), SQLITE_OK) << query.sql;
    stmt_ptr stmt(raw);
    EXPECT_EQ(bind_stored_query(&query, stmt.get()), SQLITE_OK);
    // Column 0 of the statement is the event id, and the order of the rows is kept as the order of
    // the answer.
    while (sqlite3_step(stmt.get()) == SQLITE_ROW)
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
    free_subscription_filter(filter);
    return ids;
}

TEST_F(RestrictedReadsSql, RowsAndLimitsFollowTheReader) {
    struct reader_case_t {
        const char* name;
        std::vector<std::string> pubkeys;
        const char* filter;
        int limit;
        std::vector<std::string> ids;
    };
    // An author sees their own private events as well as the recipient: c gets both wraps it
    // wrote. With b and d together, wrap_cb and dm_ab come through b and wrap_cd through d. n2
    // carries a p tag for b but has kind 1, so a reader without any key gets it too.
    const reader_case_t CASES[] = {
        {"nobody", {}, "{}", 10, {"n2", "n1"}},
        {"nobody, limit 1 past newer private rows", {}, "{}", 1, {"n2"}},
        {"the recipient b", {hex_key('b')}, "{}", 10, {"n2", "wrap_cb", "dm_ab", "n1"}},
        {"the recipient b, limit 2",
         {hex_key('b')},
         "{\"kinds\":[1,4,1059]}",
         2,
         {"n2", "wrap_cb"}},
        {"the author c", {hex_key('c')}, "{\"kinds\":[1059]}", 10, {"wrap_cb", "wrap_cd"}},
        {"the author a, public kinds", {hex_key('a')}, "{\"kinds\":[1]}", 10, {"n2", "n1"}},
        {"b and d together",
         {hex_key('b'), hex_key('d')},
         "{\"kinds\":[4,1059]}",
         10,
         {"wrap_cb", "wrap_cd", "dm_ab"}},
        {"b asking by d's p tag", {hex_key('b')}, "{\"#p\":[\"dddd\"]}", 10, {}},
        {"an uninvolved reader", {hex_key('e')}, "{\"kinds\":[4,1059]}", 10, {}},
    };
    for (const reader_case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        reader_t reader(c.pubkeys);
        EXPECT_EQ(ids_for(c.filter, reader, c.limit), c.ids);
    }
}

// The stored statement and the live test agree on every reader and event of the set.
TEST_F(RestrictedReadsSql, StoredAnswersAgreeWithLiveDelivery) {
    const std::vector<std::vector<std::string>> READERS = {{},
                                                           {hex_key('a')},
                                                           {hex_key('b')},
                                                           {hex_key('c')},
                                                           {hex_key('d')},
                                                           {hex_key('b'), hex_key('d')}};
    for (const auto& pubkeys : READERS) {
        reader_t reader(pubkeys);
        SCOPED_TRACE(pubkeys.size());
        // The empty filter leaves the restriction as the one reason a row can be absent, and 100
        // is far above the five rows, so the limit cannot hide one.
        const std::vector<std::string> stored = ids_for("{}", reader, 100);
        for (const row_t& r : ROWS) {
            SCOPED_TRACE(r.id);
            json_ptr event(cJSON_CreateObject());
            cJSON_AddStringToObject(event.get(), "id", r.id.c_str());
            cJSON_AddStringToObject(event.get(), "pubkey", r.pubkey.c_str());
            cJSON_AddNumberToObject(event.get(), "kind", r.kind);
            cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(r.created_at));
            // cJSON_AddItemToObject hands the parsed tags over to event, which frees them with
            // itself.
            cJSON_AddItemToObject(event.get(), "tags", cJSON_Parse(r.tags.c_str()));
            filter_event_t view;
            // The order matters: the view is described from the event, the restricted description
            // from the view, and the visibility is decided from that. event stays alive through
            // all of it, and the result is copied into a bool before the description is released.
            describe_stored_event(event.get(), &view);
            restricted_event_t restricted;
            describe_restricted_event(&view, &restricted);
            const bool live = restricted_event_visible(&restricted, &reader.pss);
            release_restricted_event(&restricted);
            const bool in_stored = std::find(stored.begin(), stored.end(), r.id) != stored.end();
            EXPECT_EQ(live, in_stored);
        }
    }
}

// The largest filter (every criterion, a page with a cursor) fits its statement's text with
// every rule on, with and without restricted reads of the most kinds and pubkeys allowed. With
// the expiration rule alone it once passed the bound, and the subscription got nothing.
TEST_F(RestrictedReadsSql, LargestFilterFitsWithEveryRuleAndRestriction) {
    g_auth_settings.restricted_kinds.clear();
    // Fifteen kinds from 60000 to 60014 plus 1059 make sixteen. 1059 is appended last, and the
    // sort brings it to the front so that the list ends up ascending.
    for (int k = 0; k < 15; ++k) g_auth_settings.restricted_kinds.push_back(60000 + k);
    g_auth_settings.restricted_kinds.push_back(1059);
    std::sort(g_auth_settings.restricted_kinds.begin(), g_auth_settings.restricted_kinds.end());
    std::vector<std::string> many;
    for (int i = 0; i < MAX_AUTH_PUBKEYS_PER_CONNECTION; ++i) {
        char hex[65];
        // Counting from 1 gives distinct keys, none of them all zero. The buffer holds 64 digits
        // and the terminator.
        std::snprintf(hex, sizeof hex, "%064x", i + 1);
        many.push_back(hex);
    }
    reader_t reader(many);
    json_text_ptr pubkeys(restricted_reader_pubkeys(&reader.pss));
    std::string kinds;
    for (int k = 1; k <= 200; ++k) kinds += (k > 1 ? "," : "") + std::to_string(k);
    const std::string everything = R"({"ids":["z",""],"authors":["p","0"],"kinds":[)" + kinds +
                                   R"(,1059],"#e":["a"],"#p":["b","c"],"#q":["d"],"since":1,)" +
                                   R"("until":9})";
    json_ptr json(cJSON_Parse(everything.c_str()));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    // The fixture does not restore these settings, so the test does it at its end. The checks in
    // between are EXPECT, not ASSERT, because an early return would leave the changed rules to
    // later tests.
    const relay_settings_t saved_rules = g_relay_settings;
    g_relay_settings.expiration = true;
    g_relay_settings.ephemeral = true;
    for (int restricted = 0; restricted <= 1; ++restricted) {
        SCOPED_TRACE(restricted);
        stored_page_t page{};
        page.max_seq = 100;
        page.has_cursor = 1;
        page.cursor_created_at = 9;
        std::snprintf(page.cursor_id, sizeof page.cursor_id, "%s", std::string(64, 'f').c_str());
        page.row_limit = 7;
        page.restricted = restricted;
        page.reader_pubkeys = pubkeys.get();
        stored_query_t query;
        EXPECT_EQ(build_stored_query(filter, &page, &query), 0);
        EXPECT_EQ(query.overflowed, 0);
        // Preparing the text shows that it is complete SQL and not merely short enough. If this
        // fails raw stays null, which sqlite3_finalize accepts.
        sqlite3_stmt* raw = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(g_db, query.sql, -1, &raw, nullptr), SQLITE_OK) << query.sql;
        sqlite3_finalize(raw);
    }
    g_relay_settings = saved_rules;
    free_subscription_filter(filter);
}

// A restricted candidate's tag rows are read by their event, never a whole table.
TEST_F(RestrictedReadsSql, ConditionIsServedByIndexes) {
    reader_t reader({hex_key('b'), hex_key('d')});
    for (const char* text : {"{}", "{\"kinds\":[1059]}", "{\"#p\":[\"aa\"],\"kinds\":[1059]}",
                             "{\"authors\":[\"aaaaaaaaaaaaaaaa\"]}"}) {
        SCOPED_TRACE(text);
        std::string sql;
        // The ids are ignored here; the call is made for the statement text it copies into sql.
        ids_for(text, reader, 10, &sql);
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(g_db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &raw, nullptr),
            SQLITE_OK);
        stmt_ptr stmt(raw);
        std::string plan;
        // Column 3 of an EXPLAIN QUERY PLAN row is its detail text. The newline added after each
        // lets "SCAN r\n" match a bare table scan without matching a scan that goes on with "USING
        // INDEX".
        while (sqlite3_step(stmt.get()) == SQLITE_ROW)
            plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 3))) +
                    "\n";
        EXPECT_NE(plan.find("SEARCH r USING INDEX idx_event_tags_event (event_seq=?)"),
                  std::string::npos)
            << plan;
        for (const char* scan : {"SCAN r\n", "SCAN event_tags\n", "SCAN events\n"}) {
            EXPECT_EQ(plan.find(scan), std::string::npos) << plan;
        }
    }
}

}  // namespace
