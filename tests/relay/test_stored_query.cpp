// The stored-event statement against a database file: answers and their order, the limit
// rules, the text limit, the plans (indexes, not scans), and a seeded differential check
// that stored answers and live matching accept the same events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "handles.h"
#include "relay_process.h"
#include "relay_settings.h"
#include "sqlite_fixture.h"
#include "store/database.h"
#include "store/event_tags.h"
#include "store/filter_sql.h"
#include "store/statement_cache.h"
#include "subscriptions/subscription_manager.h"
#include "test_seed.h"

namespace {

// The ids and pubkeys are short made-up text, not 64 hex digits, which keeps prefixes and tie
// order readable in the expected lists.
struct stored_event_t {
    std::string id, pubkey;
    int64_t created_at;
    int kind;
    std::string tags;  // JSON text
};

// Adds quotes but escapes nothing, so the text must not contain a single quote itself.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Inserts the events as the relay does: tags as cJSON_Print text, and their tag rows.
void insert_events(const std::vector<stored_event_t>& events) {
    ASSERT_EQ(sqlite3_exec(g_db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto& e : events) {
        json_ptr tags(cJSON_Parse(e.tags.c_str()));
        // The tags must be valid JSON: for text that does not parse there is nothing to print, and
        // quoted needs a real string.
        json_text_ptr printed(cJSON_Print(tags.get()));
        const std::string sql =
            "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
            "VALUES (" +
            quoted(e.id) + "," + quoted(e.pubkey) + "," + std::to_string(e.created_at) + "," +
            std::to_string(e.kind) + ",'regular','c','s'," + quoted(printed.get()) + ");";
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(g_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
        // Ties the tag rows to the event through the row id of the INSERT just made, so no other
        // insert may come between the two.
        ASSERT_EQ(insert_event_tags(sqlite3_last_insert_rowid(g_db), e.created_at, tags.get()), 0);
    }
    ASSERT_EQ(sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// Builds the members that the filters here ask about, without content or signature. The parsed
// tags pass into the ownership of the event object.
json_ptr event_json(const stored_event_t& e) {
    json_ptr event(cJSON_CreateObject());
    cJSON_AddStringToObject(event.get(), "id", e.id.c_str());
    cJSON_AddStringToObject(event.get(), "pubkey", e.pubkey.c_str());
    cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(e.created_at));
    cJSON_AddNumberToObject(event.get(), "kind", e.kind);
    cJSON_AddItemToObject(event.get(), "tags", cJSON_Parse(e.tags.c_str()));
    return event;
}

// The rows of one statement: ids with their created_at, or an error text in place of the ids.
struct stored_rows_t {
    // On success both lists have the same length. An error puts one text into ids and leaves times
    // empty, and paged_ids recognises a failure by that difference.
    std::vector<std::string> ids;
    std::vector<int64_t> times;
};

// Runs the statement of filter for page (null: the whole answer).
stored_rows_t run_statement(const subscription_filter_t* filter, const stored_page_t* page) {
    // The filter is borrowed and stays the caller's to free. A null filter and a refused build
    // give the same marker; a statement that does not compile gives SQLite's message and the SQL,
    // so that a failed comparison prints the cause.
    stored_rows_t rows;
    stored_query_t query;
    if (filter == nullptr || build_stored_query(filter, page, &query) != 0) {
        return {{"<not built>"}, {}};
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(g_db, query.sql, -1, &raw, nullptr) != SQLITE_OK) {
        return {{std::string("<prepare: ") + sqlite3_errmsg(g_db) + "> " + query.sql}, {}};
    }
    stmt_ptr stmt(raw);
    EXPECT_EQ(bind_stored_query(&query, stmt.get()), SQLITE_OK);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        rows.ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
        // Column 2 is created_at. With the id it forms the position that the next page continues
        // after.
        rows.times.push_back(sqlite3_column_int64(stmt.get(), 2));
    }
    return rows;
}

// The ids the statement of filter_text returns, in order; "<not built>" or "<prepare: …>" when
// it cannot run.
std::vector<std::string> stored_ids(const std::string& filter_text) {
    json_ptr json(cJSON_Parse(filter_text.c_str()));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    std::vector<std::string> ids = run_statement(filter, nullptr).ids;
    free_subscription_filter(filter);
    return ids;
}

// The answer to filter_text assembled from pages of page_size rows, as a streamed answer asks
// for them: each page continues after the last row of the one before, within the filter's row
// limit and below max_seq. between_pages runs after the first page.
std::vector<std::string> paged_ids(const std::string& filter_text, int page_size, int64_t max_seq,
                                   void (*between_pages)() = nullptr) {
    // Imitates a streamed answer. Each round asks for one page, appends its rows and moves the
    // cursor to its last row. A max_seq of 0 sets no upper bound.
    json_ptr json(cJSON_Parse(filter_text.c_str()));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    std::vector<std::string> ids;
    stored_page_t page{};
    page.max_seq = max_seq;
    // The choice depends on how many rows are stored, so it is made once, before the first page.
    // Made again for each page, it could change after between_pages has inserted more events.
    page.tag_driver = choose_tag_driver(filter);  // the whole answer drives by the first
    // remaining is what the filter's limit still allows. With a limit of 13 and pages of 7 the
    // rounds ask for 7 and then 6 rows and stop. A limit of 0 runs no statement.
    for (int remaining = stored_query_row_limit(filter); remaining > 0;) {
        page.row_limit = std::min(page_size, remaining);
        const stored_rows_t rows = run_statement(filter, &page);
        if (rows.ids.size() != rows.times.size()) {  // an error text
            ids = rows.ids;
            break;
        }
        ids.insert(ids.end(), rows.ids.begin(), rows.ids.end());
        // A short page means that nothing is left. If the rows end exactly at a page boundary, one
        // more page comes back empty and stops here, before back() is called on an empty list.
        if (static_cast<int>(rows.ids.size()) < page.row_limit) break;
        remaining -= page.row_limit;
        page.has_cursor = 1;
        // The time alone would not do as a cursor: several events can share it, and a page may end
        // among them, so the id of the last row is kept too.
        page.cursor_created_at = rows.times.back();
        std::snprintf(page.cursor_id, sizeof page.cursor_id, "%s", rows.ids.back().c_str());
        // Runs after the first full page only. An answer that fits into a short first page ends
        // before it is called.
        if (between_pages != nullptr) between_pages();
        between_pages = nullptr;
    }
    free_subscription_filter(filter);
    return ids;
}

// max over an empty table still gives one row, holding NULL, which sqlite3_column_int64 reads as
// 0.
int64_t highest_seq() {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(g_db, "SELECT max(seq) FROM events", -1, &raw, nullptr),
              SQLITE_OK);
    stmt_ptr stmt(raw);
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

// What live matching accepts, in the stored order and cut to the filter's row limit.
std::vector<std::string> live_ids(const std::string& filter_text,
                                  std::vector<stored_event_t> events) {
    // The reference answer, made without the statement. The events are taken by value so that
    // sorting leaves the caller's list alone, and the order is newest first with the lower id
    // first among equal times.
    json_ptr json(cJSON_Parse(filter_text.c_str()));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
    });
    std::vector<std::string> ids;
    const size_t limit = static_cast<size_t>(stored_query_row_limit(filter));
    for (const auto& e : events) {
        // Checked before the match, so a limit of 0 accepts nothing.
        if (ids.size() == limit) break;
        if (event_matches_filter(event_json(e).get(), filter)) ids.push_back(e.id);
    }
    free_subscription_filter(filter);
    return ids;
}

// Gives each test an empty database with the current schema behind the global g_db. Most helpers
// above use that global, so they work only between SetUp and TearDown.
struct StoredQuery : ::testing::Test {
    std::string dir;
    void SetUp() override {
        dir = make_temp_dir();
        const std::string path = dir + "/ostrel.db";
        ASSERT_TRUE(apply_schema(path));
        ASSERT_EQ(sqlite3_open(path.c_str(), &g_db), SQLITE_OK);
    }
    void TearDown() override {
        // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is
        // left.
        finalize_cached_statements();
        sqlite3_close(g_db);
        g_db = nullptr;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// Two pairs share a time, a2 with a3 and b1 with b3, to fix the order of ties. The tag without a
// value in b2 and the one with a number in b3 must match no #e filter, and the "E" tag of b3 must
// not count as "e".
const std::vector<stored_event_t> SMALL_SET = {
    {"a1", "p1", 100, 1, R"([["e","x1"],["p","q1"]])"},
    {"a2", "p1", 200, 7, R"([["e","x1"],["e","x2"]])"},
    {"a3", "p2", 200, 1, R"([["p","q1"],["t","nostr"]])"},
    {"b1", "p2", 300, 1, R"([])"},
    {"b2", "p3", 50, 30023, R"([["e","x2","relay"],["e"]])"},
    {"b3", "p1", 300, 1, R"([["E","x1"],["e",5]])"},
};

TEST_F(StoredQuery, AnswersEveryCriterionNewestFirst) {
    insert_events(SMALL_SET);
    using ids_t = std::vector<std::string>;
    struct answer_case_t {
        const char* name;
        const char* filter;
        ids_t ids;
    };
    // An empty or unusable list matches nothing, whereas an absent one sets no condition.
    // Overlapping prefixes must not repeat a row: "a", "a1" and "a" give a1 once. Numbers lose
    // their fraction, so kind 30023.9 finds 30023 and a limit of 2.9 sends two rows.
    const answer_case_t CASES[] = {
        {"all, newest first, lowest id among equal times",
         "{}",
         {"b1", "b3", "a2", "a3", "a1", "b2"}},
        {"one id", R"({"ids":["a3"]})", {"a3"}},
        {"id prefix", R"({"ids":["b"]})", {"b1", "b3", "b2"}},
        {"overlapping id prefixes count once", R"({"ids":["a","a1","a"]})", {"a2", "a3", "a1"}},
        {"ids without strings", R"({"ids":[1]})", {}},
        {"authors exact and prefix", R"({"authors":["p1"]})", {"b3", "a2", "a1"}},
        {"authors with kinds", R"({"authors":["p"],"kinds":[1]})", {"b1", "b3", "a3", "a1"}},
        {"kinds empty", R"({"kinds":[]})", {}},
        {"kinds string", R"({"kinds":["a"]})", {}},
        {"kinds string and number", R"({"kinds":["a",7]})", {"a2"}},
        {"kinds truncated", R"({"kinds":[30023.9]})", {"b2"}},
        {"since and until inclusive", R"({"since":200,"until":300})", {"b1", "b3", "a2", "a3"}},
        {"since 0 and negative until set no bound",
         R"({"since":0,"until":-4,"limit":2})",
         {"b1", "b3"}},
        {"#e value", R"({"#e":["x1"]})", {"a2", "a1"}},
        {"#e two values, event with both once", R"({"#e":["x1","x2"]})", {"a2", "a1", "b2"}},
        {"#e prefix matches nothing", R"({"#e":["x"]})", {}},
        {"#e is case-sensitive", R"({"#E":["x1"]})", {"b3"}},
        {"#e and #p both needed", R"({"#e":["x1"],"#p":["q1"]})", {"a1"}},
        {"#t with authors", R"({"#t":["nostr"],"authors":["p2"]})", {"a3"}},
        {"#e with ids", R"({"ids":["a"],"#e":["x2"]})", {"a2"}},
        {"#e empty", R"({"#e":[]})", {}},
        {"#e not an array needs only a tags array", R"({"#e":"x1","limit":1})", {"b1"}},
        {"# alone is no tag filter", R"({"#":["zzz"],"limit":1})", {"b1"}},
        {"limit 2.9", R"({"limit":2.9})", {"b1", "b3"}},
        {"limit 0 sends none", R"({"limit":0})", {}},
        {"member names in any case", R"({"KINDS":[7],"Authors":["p1"]})", {"a2"}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Both sides are held to the written list, not just to each other, so an error they share
        // still shows.
        EXPECT_EQ(stored_ids(c.filter), c.ids);
        EXPECT_EQ(live_ids(c.filter, SMALL_SET), c.ids);
    }
}

TEST_F(StoredQuery, LimitNeverMeansUnlimited) {
    struct limit_case_t {
        const char* filter;
        int rows;
    };
    // SQLite reads a negative LIMIT as no limit at all, so a negative value has to become the
    // maximum of 5000 before it reaches the text. A value that is not a number gives the default,
    // 0.7 is cut to 0, and 1e300 is capped although it fits no integer.
    constexpr limit_case_t CASES[] = {
        {"{}", DEFAULT_QUERY_LIMIT},  {R"({"limit":"9"})", DEFAULT_QUERY_LIMIT},
        {R"({"limit":0})", 0},        {R"({"limit":0.7})", 0},
        {R"({"limit":1})", 1},        {R"({"limit":5000})", 5000},
        {R"({"limit":5001})", 5000},  {R"({"limit":-1})", 5000},
        {R"({"limit":1e300})", 5000}, {R"({"limit":-1e300})", 5000},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.filter);
        json_ptr json(cJSON_Parse(c.filter));
        subscription_filter_t* filter = create_subscription_filter(json.get());
        EXPECT_EQ(stored_query_row_limit(filter), c.rows);
        stored_query_t query;
        ASSERT_EQ(build_stored_query(filter, nullptr, &query), 0);
        EXPECT_NE(std::string(query.sql).find("LIMIT " + std::to_string(c.rows)),
                  std::string::npos);
        free_subscription_filter(filter);
    }
}

// Every list is bound, so the text has a bound whatever the filter holds: a follow list of 1000
// authors with six tag criteria, 200 kinds (which once overflowed the text and answered
// nothing), short prefixes beside everything else.
TEST_F(StoredQuery, TextHasABoundWhateverTheFilterHolds) {
    std::string authors = R"({"authors":[)", kinds;
    for (int i = 0; i < 1000; ++i) {
        char pubkey[65];
        // Decimal digits padded with zeros to the 64 characters of a pubkey. The last author is 61
        // zeros followed by 999, which is the pubkey of z1.
        std::snprintf(pubkey, sizeof pubkey, "%064d", i);
        authors += std::string(i ? "," : "") + "\"" + pubkey + "\"";
    }
    for (int k = 1; k <= 200; ++k) kinds += std::string(k > 1 ? "," : "") + std::to_string(k);
    // Each event tests one edge of the long lists. z1 belongs to the last of the 1000 authors, z3
    // has a kind inside 1 to 200, and z4 has kind 201, just past them. The kinds therefore answer
    // z3, z2, z1, newest first, and must not include z4.
    insert_events({{"z1", std::string(61, '0') + "999", 5, 1, "[]"},
                   {"z2", "p", 6, 1, "[]"},
                   {"z3", "p", 7, 150, "[]"},
                   {"z4", "p", 8, 201, "[]"}});
    EXPECT_EQ(
        stored_ids(authors + R"(],"#e":["a","b"],"#p":["c"],"#t":["d"],"#r":["e"],"#x":["f"]})"),
        std::vector<std::string>{});
    EXPECT_EQ(stored_ids(authors + "]}"), std::vector<std::string>{"z1"});
    EXPECT_EQ(stored_ids(R"({"kinds":[)" + kinds + R"(],"limit":3})"),
              (std::vector<std::string>{"z3", "z2", "z1"}));
    // One row a page makes the long kind list work with a cursor as well as in a single statement.
    EXPECT_EQ(paged_ids(R"({"kinds":[)" + kinds + "]}", 1, 0),
              (std::vector<std::string>{"z3", "z2", "z1"}));
    // Prefixes, an empty prefix, a long kind list, tags and a time window together. With max_seq
    // and the cursor of the page below, the text carries its conditions all at once.
    const std::string everything =
        R"({"ids":["z",""],"authors":["p","0"],"kinds":[)" + kinds +
        R"(],"#e":["a"],"#p":["b","c"],"#q":["d"],"since":1,"until":9,)" + R"("limit":7})";
    json_ptr json(cJSON_Parse(everything.c_str()));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    stored_page_t page{};
    page.max_seq = 100;
    page.has_cursor = 1;
    page.cursor_created_at = 9;
    // A cursor id of the full 64 characters, as a real event id would have.
    std::snprintf(page.cursor_id, sizeof page.cursor_id, "%s", std::string(64, 'f').c_str());
    page.row_limit = 7;
    stored_query_t query;
    EXPECT_EQ(build_stored_query(filter, &page, &query), 0);
    EXPECT_EQ(query.overflowed, 0);
    free_subscription_filter(filter);
}

// Tag values match whole, alike through the stored statement, live matching and a
// subscription's summaries.
TEST_F(StoredQuery, TagValuesMatchWhole) {
    // The values are picked to be close: "nostr" begins "nostrich", "1" begins "10002", and
    // "Nostr" differs by case alone. t9 and ta share the time 90, and ta carries its tag twice but
    // may appear only once.
    const std::vector<stored_event_t> events = {
        {"t1", "p1", 10, 1, R"([["t","nostr"]])"},
        {"t2", "p1", 20, 1, R"([["t","nostrich"]])"},
        {"t3", "p1", 30, 1, R"([["t",""]])"},
        {"t4", "p1", 40, 10002, R"([["k","10002"]])"},
        {"t5", "p1", 50, 1, R"([["k","1"]])"},
        {"t6", "p1", 60, 1, R"([["t","café"]])"},
        {"t7", "p1", 70, 1, R"([["t","日本語"]])"},
        {"t8", "p1", 80, 1, R"([["T","nostr"]])"},
        {"t9", "p1", 90, 1, R"([["t","Nostr"]])"},
        {"ta", "p1", 90, 7, R"([["t","nostr"],["t","nostr"]])"},
        {"tb", "p1", 95, 1, R"([["t","nostr","wss://r"],["p","q"]])"},
    };
    insert_events(events);
    using ids_t = std::vector<std::string>;
    struct tag_case_t {
        const char* name;
        const char* filter;
        ids_t ids;
    };
    const tag_case_t CASES[] = {
        {"exact, an event with the tag twice once", R"({"#t":["nostr"]})", {"tb", "ta", "t1"}},
        {"a prefix is no match", R"({"#t":["nos"]})", {}},
        {"a longer value is no match", R"({"#t":["nostrich2"]})", {}},
        {"the longer tag alone", R"({"#t":["nostrich"]})", {"t2"}},
        {"empty string matches only the empty value", R"({"#t":[""]})", {"t3"}},
        {"#k 1 is not 10002", R"({"#k":["1"]})", {"t5"}},
        {"#k 10002", R"({"#k":["10002"]})", {"t4"}},
        {"unicode exact", R"({"#t":["café"]})", {"t6"}},
        {"unicode without the accent", R"({"#t":["cafe"]})", {}},
        {"unicode prefix", R"({"#t":["日本"]})", {}},
        {"unicode whole", R"({"#t":["日本語"]})", {"t7"}},
        {"#T is tag T", R"({"#T":["nostr"]})", {"t8"}},
        {"values are case-sensitive", R"({"#t":["Nostr"]})", {"t9"}},
        {"several values", R"({"#t":["nostrich","café","nostr"]})", {"tb", "ta", "t6", "t2", "t1"}},
        {"repeated value", R"({"#t":["nostr","nostr"]})", {"tb", "ta", "t1"}},
        {"value and kinds", R"({"#t":["nostr"],"kinds":[7]})", {"ta"}},
        {"value and two kinds", R"({"#t":["nostr"],"kinds":[1,7]})", {"tb", "ta", "t1"}},
        {"two tag criteria", R"({"#t":["nostr"],"#p":["q"]})", {"tb"}},
        {"second criterion exact", R"({"#t":["nostr"],"#p":["qq",""]})", {}},
        {"limit", R"({"#t":["nostr"],"limit":2})", {"tb", "ta"}},
        {"with authors", R"({"authors":["p1"],"#t":["nostr","nos"]})", {"tb", "ta", "t1"}},
    };
    // Its address merely stands for a connection. No real socket lies behind it, so it must not be
    // dereferenced.
    static int connection;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stored_ids(c.filter), c.ids);
        EXPECT_EQ(live_ids(c.filter, events), c.ids);
        // The first filter has an empty kind list and matches nothing. Whatever the subscription
        // accepts comes from the second one, and matching has to go on past a filter that fails.
        const std::string pair = std::string("[{\"kinds\":[]},") + c.filter + "]";
        json_ptr filters(cJSON_Parse(pair.c_str()));
        subscription_t* sub = create_subscription("s", reinterpret_cast<struct lws*>(&connection),
                                                  filters.get(), nullptr);
        ASSERT_NE(sub, nullptr);
        ids_t matched;
        // The events are listed in id order, with the digits before the letters, so only the
        // expected ids need sorting.
        for (const auto& e : events) {
            if (event_matches_subscription(event_json(e).get(), sub)) matched.push_back(e.id);
        }
        ids_t expected = c.ids;
        std::sort(expected.begin(), expected.end());
        // A limit cuts a stored answer, but here each event is matched on its own. With a limit of
        // 2 three events still match, so those cases are not compared.
        if (std::string(c.filter).find("limit") == std::string::npos) {
            EXPECT_EQ(matched, expected);
        }
        free_subscription(sub);
    }
}

// Events for the page tests: 25 at each of 12 times, so pages end inside runs of equal times.
std::vector<stored_event_t> page_set() {
    // The fixed seed gives the same events on each run. Numbers are drawn with rng() and a
    // remainder, because the output of mt19937 is set by the standard while that of the library's
    // distributions is not.
    std::mt19937 rng(7);
    const int KINDS[] = {1, 6, 7, 9735, 3};
    std::vector<stored_event_t> events;
    for (int i = 0; i < 300; ++i) {
        char id[16];
        // The random part scatters the ids against the order of insertion, and the index in the
        // last three digits keeps them unique.
        std::snprintf(id, sizeof id, "%06x%03d", static_cast<unsigned>(rng() & 0xffffff), i);
        const char* p = rng() % 3 == 0 ? "me" : (rng() % 2 ? "you" : "them");
        std::string tags =
            std::string("[[\"p\",\"") + p + "\"],[\"e\",\"x" + std::to_string(rng() % 4) + "\"]";
        // About a tenth of the events get a further "me" tag. Some then carry it twice, and such
        // an event must still appear once.
        if (rng() % 10 == 0) tags += ",[\"p\",\"me\"]";
        events.push_back(
            {id, "pk" + std::to_string(rng() % 3), 1000 + i / 25, KINDS[rng() % 5], tags + "]"});
    }
    return events;
}

// The limits vary where the last page ends: 150 and 13 can stop inside a page, 300 equals the
// number of events, 1 ends with the first row and 0 asks for none.
const char* const PAGED_FILTERS[] = {
    "{}",
    R"({"limit":300})",
    R"({"kinds":[1]})",
    R"({"kinds":[1,6,7],"limit":280})",
    R"({"kinds":[1,6,7,9735],"#p":["me"]})",
    R"({"#p":["me","you"],"limit":150})",
    R"({"#e":["x1"],"#p":["them"]})",
    R"({"authors":["pk1","pk2"],"kinds":[1,7]})",
    R"({"ids":["0","1","a"],"since":1003,"until":1009})",
    R"({"kinds":[1,6],"since":1004,"until":1006,"limit":13})",
    R"({"kinds":[7],"limit":1})",
    R"({"kinds":[7],"limit":0})",
};

TEST_F(StoredQuery, PagesAssembleTheSingleAnswer) {
    const std::vector<stored_event_t> events = page_set();
    insert_events(events);
    for (const char* filter : PAGED_FILTERS) {
        SCOPED_TRACE(filter);
        const std::vector<std::string> whole = stored_ids(filter);
        // The undivided answer is checked against live matching first, since comparing pages with
        // a wrong one would prove nothing.
        ASSERT_EQ(whole, live_ids(filter, events));
        // Size 1 puts a page boundary after every row, 2 and 7 put boundaries inside the runs of
        // 25 equal times, and 500 takes all 300 events in one page.
        for (int page_size : {1, 2, 7, 500}) {
            SCOPED_TRACE("page size " + std::to_string(page_size));
            EXPECT_EQ(paged_ids(filter, page_size, 0), whole);
        }
    }
}

// Events stored while an answer is streamed, some newer, some at the times of its rows with
// ids before and after theirs, do not join it when the pages are bounded by max_seq.
TEST_F(StoredQuery, MaxSeqLeavesOutEventsStoredAfterTheRequest) {
    insert_events(page_set());
    // Must be read before anything else is inserted, because it is the line between the events
    // that belong to the answer and the later ones.
    const int64_t max_seq = highest_seq();
    // Captures nothing, so the unary plus below can turn it into the plain function pointer that
    // paged_ids takes. The times run from 995 to 1009, before and among those of the page set. Ids
    // starting with "z" sort after every hex id of that set, and those starting with "0" sort near
    // the front.
    static const auto insert_more = [] {
        std::vector<stored_event_t> more;
        for (int i = 0; i < 60; ++i) {
            const std::string id = (i % 2 ? "0" : "z") + std::to_string(i);
            more.push_back(
                {id, "pk1", 995 + i / 4, i % 2 ? 1 : 7, R"([["p","me"],["p","you"],["e","x1"]])"});
        }
        insert_events(more);
    };
    for (const char* filter : PAGED_FILTERS) {
        SCOPED_TRACE(filter);
        // Needs no bound, because the extra events of the round before have been deleted by now.
        const std::vector<std::string> before = stored_ids(filter);
        for (int page_size : {1, 7}) {
            SCOPED_TRACE("page size " + std::to_string(page_size));
            // The first call inserts the extra events after its first page. The second finds them
            // there from the start. Neither may show them.
            EXPECT_EQ(paged_ids(filter, page_size, max_seq, +insert_more), before);
            EXPECT_EQ(paged_ids(filter, page_size, max_seq), before);
            // Brings back the original set, so that the next round starts clean and can insert the
            // same ids again.
            const std::string drop = "DELETE FROM events WHERE seq > " + std::to_string(max_seq);
            ASSERT_EQ(sqlite3_exec(g_db, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }
}

// The plan of each common filter searches an index; none reads a table from end to end.
TEST_F(StoredQuery, CommonFiltersAreServedByIndexes) {
    const std::string pk(64, 'a');
    const char* FILTERS[] = {
        R"({"ids":["aa"]})",
        R"({"authors":["aa"],"kinds":[1],"limit":20})",
        R"({"#e":["aa"]})",
        R"({"#p":["aa"],"kinds":[1,7]})",
        R"({"kinds":[1],"limit":500})",
        R"({"authors":["aa","bb"],"#e":["x"]})",
        R"({"since":5})",
    };
    for (const char* text : FILTERS) {
        SCOPED_TRACE(text);
        json_ptr json(cJSON_Parse(text));
        subscription_filter_t* filter = create_subscription_filter(json.get());
        stored_query_t query;
        ASSERT_EQ(build_stored_query(filter, nullptr, &query), 0);
        const std::string explain = std::string("EXPLAIN QUERY PLAN ") + query.sql;
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(g_db, explain.c_str(), -1, &raw, nullptr), SQLITE_OK);
        stmt_ptr stmt(raw);
        bind_stored_query(&query, stmt.get());
        std::string plan;
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 3))) +
                    "\n";
        }
        // Each detail ends in a newline, so these match a scan of the bare table only. An ordered
        // walk along an index has "USING" after the name and is allowed here.
        for (const char* scan : {"SCAN e\n", "SCAN t\n", "SCAN events\n", "SCAN event_tags\n"}) {
            EXPECT_EQ(plan.find(scan), std::string::npos) << plan;
        }
        free_subscription_filter(filter);
    }
}

// The EXPLAIN QUERY PLAN of filter_text's statement for page, one detail a line.
std::string plan_of(const char* filter_text, const stored_page_t* page) {
    json_ptr json(cJSON_Parse(filter_text));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    stored_query_t query;
    // Stays empty if the statement is refused. Callers that look for the absence of a text check
    // for an empty plan first, since it would pass any such test.
    std::string plan;
    if (build_stored_query(filter, page, &query) == 0) {
        const std::string explain = std::string("EXPLAIN QUERY PLAN ") + query.sql;
        sqlite3_stmt* raw = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(g_db, explain.c_str(), -1, &raw, nullptr), SQLITE_OK)
            << query.sql;
        stmt_ptr stmt(raw);
        bind_stored_query(&query, stmt.get());
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 3))) +
                    "\n";
        }
    }
    free_subscription_filter(filter);
    return plan;
}

// Kinds, one tag value and a page after the first read their driving index from where the
// answer (or the page before) stands, newest first, and sort at most the rows of one time (the
// right part of the order, id) or the merged arms: never every row of the kinds or the tag.
TEST_F(StoredQuery, OrderedPlansSortNoWholeCandidateSet) {
    struct plan_case_t {
        const char* name;
        const char* filter;
        const char* search;  // the driving index search of a continued page
    };
    constexpr plan_case_t CASES[] = {
        {"one kind", R"({"kinds":[1],"limit":500})",
         "SEARCH e USING INDEX idx_events_kind_created_id (kind=? AND created_at<?)"},
        {"several kinds", R"({"kinds":[1,6,7],"limit":500})",
         "SEARCH e USING INDEX idx_events_kind_created_id (kind=? AND created_at<?)"},
        {"notifications", R"({"kinds":[1,6,7,9735],"#p":["aa"]})",
         "SEARCH t USING COVERING INDEX idx_event_tags_lookup (name=? AND value=? AND "
         "created_at<?)"},
        {"one tag value and another criterion", R"({"#e":["aa"],"#p":["bb"]})",
         "SEARCH t USING COVERING INDEX idx_event_tags_lookup (name=? AND value=? AND "
         "created_at<?)"},
        {"several kinds and times", R"({"kinds":[1,7],"since":5,"until":90})",
         "SEARCH e USING INDEX idx_events_kind_created_id (kind=? AND created_at>? AND "
         "created_at<?)"},
        {"no criterion", "{}", "SEARCH e USING INDEX idx_events_created_id (created_at<?)"},
        {"the empty id prefix", R"({"ids":[""]})",
         "SEARCH e USING INDEX idx_events_created_id (created_at<?)"},
        {"short author prefixes", R"({"authors":["","ab"],"kinds":[1]})",
         "SEARCH e USING INDEX idx_events_kind_created_id (kind=? AND created_at<?)"},
        {"a tag beside a list of another", R"({"#t":["nostr"],"#p":["aa","bb","cc"]})",
         "SEARCH t USING COVERING INDEX idx_event_tags_lookup (name=? AND value=? AND "
         "created_at<?)"},
    };
    // A page after the first, with a cursor and an upper bound. No events are inserted in this
    // test: the plan is read, not the rows.
    stored_page_t next{};
    next.max_seq = 1000;
    next.has_cursor = 1;
    next.cursor_created_at = 1700000000;
    std::snprintf(next.cursor_id, sizeof next.cursor_id, "%s", std::string(64, 'a').c_str());
    next.row_limit = 100;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        for (const stored_page_t* page : {static_cast<const stored_page_t*>(nullptr),
                                          static_cast<const stored_page_t*>(&next)}) {
            const std::string plan = plan_of(c.filter, page);
            ASSERT_FALSE(plan.empty());
            // This is how SQLite reports a full sort. A sort of only the last part of the order is
            // worded differently and does not match, so sorting rows of one time by id is allowed.
            EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << plan;
            // The first two refuse a scan of the bare table. The last two have no newline, so they
            // also refuse a scan through an index.
            for (const char* scan : {"SCAN e\n", "SCAN t\n", "SCAN d", "SCAN o"}) {
                EXPECT_EQ(plan.find(scan), std::string::npos) << plan;
            }
            // Only a continued page has a cursor, and so the upper bound on created_at that the
            // expected search names.
            if (page != nullptr) {
                EXPECT_NE(plan.find(c.search), std::string::npos) << plan;
            }
        }
    }
    // The several kinds are merged arm by arm, sorted nowhere as a whole.
    EXPECT_NE(plan_of(CASES[1].filter, &next).find("MERGE (UNION ALL)"), std::string::npos);
}

// With ephemeral events live only and expiration on, stored answers leave out ephemeral kinds
// and events whose expiration (an all-digit value, the earliest) has passed; the expiration of
// each candidate is read from its own tag rows, not from every expiration tag of the file.
TEST_F(StoredQuery, EventRulesLeaveOutEphemeralAndExpiredEvents) {
    const std::string past = "[\"expiration\",\"1000\"]";
    const std::string future = "[\"expiration\",\"99999999999\"]";
    // r5 has a future and a past expiration, and the earlier one decides, so it is left out.
    // "soon" in r6 and "-5" in r7 are not all digits and count as no expiration. r2 is the one
    // event of an ephemeral kind.
    insert_events({
        {"r1", "aa", 50, 1, "[]"},
        {"r2", "aa", 49, 20001, "[]"},
        {"r3", "aa", 48, 1, "[" + past + "]"},
        {"r4", "aa", 47, 1, "[" + future + "]"},
        {"r5", "aa", 46, 1, "[" + future + "," + past + "]"},
        {"r6", "aa", 45, 1, R"([["expiration","soon"],["t","x"]])"},
        {"r7", "aa", 44, 1, R"([["expiration","-5"]])"},
    });
    struct rules_case_t {
        const char* name;
        bool ephemeral, expiration;
        std::vector<std::string> ids;
    };
    const rules_case_t CASES[] = {
        {"rules off", false, false, {"r1", "r2", "r3", "r4", "r5", "r6", "r7"}},
        {"ephemeral", true, false, {"r1", "r3", "r4", "r5", "r6", "r7"}},
        {"expiration", false, true, {"r1", "r2", "r4", "r6", "r7"}},
    };
    // Restored at the end of the test, not by the fixture. The loop uses EXPECT only, so a failure
    // cannot skip that line.
    const relay_settings_t saved = g_relay_settings;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        g_relay_settings.ephemeral = c.ephemeral;
        g_relay_settings.expiration = c.expiration;
        EXPECT_EQ(stored_ids("{}"), c.ids);
        // The same events asked for by kind and author, so the rules are tried on a second form of
        // statement too.
        EXPECT_EQ(stored_ids(R"({"kinds":[1,20001],"authors":["aa"]})"), c.ids);
        const std::string plan = plan_of(R"({"kinds":[1]})", nullptr);
        // The comparison works both ways: the search by event must be in the plan when expiration
        // is on and absent when it is off, so a relay without the rule does not pay for it.
        EXPECT_EQ(plan.find("SEARCH x USING INDEX idx_event_tags_event (event_seq=?)") !=
                      std::string::npos,
                  c.expiration)
            << plan;
        EXPECT_EQ(plan.find("SEARCH x USING COVERING INDEX idx_event_tags_lookup"),
                  std::string::npos)
            << plan;
    }
    g_relay_settings = saved;
}

// A list beside the driver (tag values, kinds past eight, short prefixes) is a list SQLite builds
// once per statement, and a candidate is checked by its own few tag rows: no list is parsed
// again per candidate row (a 1500-value #p beside #t once took minutes over 200,000 events).
TEST_F(StoredQuery, ListsBesideTheDriverAreBuiltOncePerStatement) {
    // Twenty kinds are past the eight that are written out one by one, so this filter must use a
    // list.
    std::string kinds;
    for (int k = 1; k <= 20; ++k) kinds += (k > 1 ? "," : "") + std::to_string(k);
    const std::string FILTERS[] = {
        R"({"#t":["nostr"],"#p":["aa","bb","cc"]})",
        R"({"#t":["nostr"],"#p":["aa"],"#e":["x","y"]})",
        R"({"kinds":[)" + kinds + "]}",
        R"({"authors":["a","b"],"#e":["x"]})",
    };
    for (const std::string& filter : FILTERS) {
        SCOPED_TRACE(filter);
        const std::string plan = plan_of(filter.c_str(), nullptr);
        ASSERT_FALSE(plan.empty());
        // SQLite's name for a list it builds to answer an IN. The texts refused below would mean
        // that a list or the tag lookup is walked again for each candidate.
        EXPECT_NE(plan.find("LIST SUBQUERY"), std::string::npos) << plan;
        for (const char* per_row : {"SCAN m", "SCAN w", "SEARCH o USING COVERING INDEX"}) {
            EXPECT_EQ(plan.find(per_row), std::string::npos) << plan;
        }
    }
    EXPECT_NE(plan_of(FILTERS[0].c_str(), nullptr)
                  .find("SEARCH o USING INDEX idx_event_tags_event (event_seq=?)"),
              std::string::npos);
}

// Of several tag criteria the one with the fewest stored rows drives: a tag on every event
// beside a rare one would otherwise walk every event to find the rare few.
TEST_F(StoredQuery, RarestTagCriterionDrives) {
    std::vector<stored_event_t> events;
    // "common" is on all 40 events, while k0 to k19 are on two each. k7 comes from i = 7 and i =
    // 27, which are the events c107 and c127.
    for (int i = 0; i < 40; ++i) {
        events.push_back({"c" + std::to_string(100 + i), "p1", 100 + i, 1,
                          R"([["t","common"],["p","k)" + std::to_string(i % 20) + R"("]])"});
    }
    insert_events(events);
    struct driver_case_t {
        const char* name;
        const char* filter;
        // The position among the filter's tag criteria, counted from 0 in the order written.
        int driver;
    };
    // In the second case k7 and k8 have four rows together against 40 for "common", so position 0
    // wins. "none" has no rows and wins from position 2. The "#e" that is a string takes no
    // position, which leaves "#p" at 1. When authors drive the statement the result is 0.
    constexpr driver_case_t CASES[] = {
        {"the rare one second", R"({"#t":["common"],"#p":["k7"]})", 1},
        {"the rare one first", R"({"#p":["k7","k8"],"#t":["common"]})", 0},
        {"one that matches nothing wins", R"({"#t":["common"],"#p":["k7"],"#e":["none"]})", 2},
        {"a member that is no array does not count", R"({"#t":["common"],"#e":"x","#p":["k3"]})",
         1},
        {"one tag criterion", R"({"#t":["common"]})", 0},
        {"authors drive", R"({"authors":["p1xx"],"#t":["common"],"#p":["k7"]})", 0},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        json_ptr json(cJSON_Parse(c.filter));
        subscription_filter_t* filter = create_subscription_filter(json.get());
        EXPECT_EQ(choose_tag_driver(filter), c.driver);
        free_subscription_filter(filter);
        // The driver may change the cost but never the answer: pages led by the chosen criterion
        // must equal the single statement.
        EXPECT_EQ(paged_ids(c.filter, 3, 0), stored_ids(c.filter));
    }
    EXPECT_EQ(paged_ids(CASES[0].filter, 1, 0), (std::vector<std::string>{"c127", "c107"}));
}

// The remaining plans sort their candidates (the events of the ids, authors or tag values
// named); a continued page narrows the candidates in the index, and nothing is scanned.
TEST_F(StoredQuery, ContinuedPagesAreServedByIndexes) {
    const char* FILTERS[] = {
        R"({"ids":["aa"]})",
        R"({"authors":["aa"],"kinds":[1],"limit":20})",
        R"({"#p":["aa","bb"],"kinds":[1,7]})",
        R"({"authors":["aa","bb"],"#e":["x"]})",
    };
    stored_page_t next{};
    next.max_seq = 1000;
    next.has_cursor = 1;
    next.cursor_created_at = 1700000000;
    next.row_limit = 7;
    for (const char* filter : FILTERS) {
        SCOPED_TRACE(filter);
        const std::string plan = plan_of(filter, &next);
        ASSERT_FALSE(plan.empty());
        // Stricter than the checks above: for e and t even a scan along an index is refused.
        for (const char* scan : {"SCAN e\n", "SCAN t\n", "SCAN e USING", "SCAN t USING", "SCAN d",
                                 "SCAN o", "SCAN events"}) {
            EXPECT_EQ(plan.find(scan), std::string::npos) << plan;
        }
    }
    // With two tag values the time of the cursor must still be part of the index search, so that
    // each value's rows are read from there on and not from the newest.
    EXPECT_NE(plan_of(FILTERS[2], &next).find("(name=? AND value=? AND created_at<?)"),
              std::string::npos);
}

// With more kinds than fit as merged arms, one IN list serves them; past that the text is
// refused (TextGrowsOnlyWithKinds).
TEST_F(StoredQuery, ManyKindsFallBackToOneList) {
    // The list runs from 10000 to 10039. k2 has the very last kind, which a list cut short would
    // lose, and k3 is the newest event but has a kind outside the list.
    insert_events(
        {{"k1", "p", 5, 10003, "[]"}, {"k2", "p", 6, 10039, "[]"}, {"k3", "p", 7, 1, "[]"}});
    std::string kinds = R"({"kinds":[)";
    for (int i = 0; i < 40; ++i) kinds += std::string(i ? "," : "") + std::to_string(10000 + i);
    kinds += "]}";
    // No merge in the plan shows that the single list was used. The answers after it show that the
    // order and the paging survive the change.
    EXPECT_EQ(plan_of(kinds.c_str(), nullptr).find("MERGE"), std::string::npos);
    EXPECT_EQ(stored_ids(kinds), (std::vector<std::string>{"k2", "k1"}));
    EXPECT_EQ(paged_ids(kinds, 1, 0), (std::vector<std::string>{"k2", "k1"}));
}

// ---- the differential check ----

std::string random_hex(std::mt19937& rng, size_t length) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) text += DIGITS[rng() % 4];  // few digits: shared prefixes
    return text;
}

// Up to three entries, so the list may be empty. One in three is cut to a random prefix, possibly
// the empty one, and one in nine is the number 7 in place of a string. Repeats and overlaps occur
// on purpose.
std::string random_list(std::mt19937& rng, const std::vector<std::string>& pool) {
    std::string list = "[";
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
        if (i) list += ",";
        const std::string& v = pool[rng() % pool.size()];
        const size_t cut = rng() % 3 == 0 ? rng() % (v.size() + 1) : v.size();
        list += rng() % 9 == 0 ? "7" : "\"" + v.substr(0, cut) + "\"";
    }
    return list + "]";
}

// Each member joins by its own chance, so the result ranges from "{}" to nearly everything at
// once.
std::string random_filter(std::mt19937& rng, const std::vector<std::string>& ids,
                          const std::vector<std::string>& pubkeys,
                          const std::vector<std::string>& values) {
    std::vector<std::string> members;
    if (rng() % 4 == 0) members.push_back("\"ids\":" + random_list(rng, ids));
    if (rng() % 3 == 0) members.push_back("\"authors\":" + random_list(rng, pubkeys));
    if (rng() % 3 == 0) {
        std::string kinds = "[";
        // Up to four kinds from 0 to 3, the same range the events use. About a third have ".5"
        // added, to check that both sides cut the fraction alike.
        for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
            kinds += (i ? "," : "") + std::to_string(rng() % 4) + (rng() % 3 ? "" : ".5");
        }
        members.push_back("\"kinds\":" + kinds + "]");
    }
    // The cast comes before the subtraction because rng() is unsigned and would wrap below zero.
    // The range is -5 to 34 while events have times 0 to 29, so bounds that are negative, zero or
    // past the end all occur.
    if (rng() % 3 == 0) members.push_back("\"since\":" + std::to_string(int(rng() % 40) - 5));
    if (rng() % 3 == 0) members.push_back("\"until\":" + std::to_string(int(rng() % 40) - 5));
    for (const char* tag : {"#e", "#p", "#E"}) {
        if (rng() % 4 == 0) {
            // One in eight tag members is a plain string, which both sides must treat the same way
            // although it is no list.
            members.push_back(std::string("\"") + tag +
                              "\":" + (rng() % 8 == 0 ? "\"x\"" : random_list(rng, values)));
        }
    }
    // From -2 to 9, which takes in negative limits and 0.
    if (rng() % 3 == 0) members.push_back("\"limit\":" + std::to_string(int(rng() % 12) - 2));
    // The order of the members decides the positions of the tag criteria, so it is varied too.
    std::shuffle(members.begin(), members.end(), rng);
    std::string filter = "{";
    for (size_t i = 0; i < members.size(); ++i) filter += (i ? "," : "") + members[i];
    return filter + "}";
}

TEST_F(StoredQuery, SeededDifferentialAgainstLiveMatching) {
    const unsigned seed = test_seed("differential");
    // Puts the seed into each failure message, so that a failing run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<std::string> ids, pubkeys, values;
    // Few and short pubkeys and values make matches, repeats and shared prefixes frequent. Long
    // random ones would leave most answers empty and test little.
    for (int i = 0; i < 8; ++i) pubkeys.push_back(random_hex(rng, 1 + rng() % 6));
    for (int i = 0; i < 10; ++i) values.push_back(random_hex(rng, 1 + rng() % 5));
    std::vector<stored_event_t> events;
    for (int i = 0; i < 150; ++i) {
        stored_event_t e;
        e.id = random_hex(rng, 6) + std::to_string(i);  // unique
        e.pubkey = pubkeys[rng() % pubkeys.size()];
        // 150 events over 30 times give about five each, so ties and page ends inside them are
        // common.
        e.created_at = rng() % 30;
        e.kind = static_cast<int>(rng() % 4);
        e.tags = "[";
        for (int t = 0, n = static_cast<int>(rng() % 4); t < n; ++t) {
            const char* name = rng() % 2 ? "e" : (rng() % 2 ? "p" : "E");
            e.tags += std::string(t ? "," : "") + "[\"" + name + "\",\"" +
                      values[rng() % values.size()] + "\"" + (rng() % 4 ? "" : ",\"x\"") + "]";
        }
        // One event in ten also gets an "e" tag without a value. When no other tag was made, the
        // leading comma would spoil the JSON, and the next line puts that case right.
        e.tags += rng() % 10 == 0 ? ",[\"e\"]]" : "]";
        if (e.tags == "[,[\"e\"]]") e.tags = "[[\"e\"]]";
        ids.push_back(e.id);
        events.push_back(e);
    }
    insert_events(events);
    for (int round = 0; round < 400; ++round) {
        const std::string filter = random_filter(rng, ids, pubkeys, values);
        SCOPED_TRACE(filter);
        const std::vector<std::string> stored = stored_ids(filter);
        // Stops at the first difference, with the seed and the filter in the trace. Paging is
        // compared only once the whole answer is known to agree.
        ASSERT_EQ(stored, live_ids(filter, events));
        // Pages of one to four rows put many boundaries into each answer, so the cursor is tried
        // with nearly every combination of members.
        ASSERT_EQ(paged_ids(filter, 1 + static_cast<int>(rng() % 4), 0), stored);
    }
}

}  // namespace
