// The stored-event statement against a database file: answers and their order, the limit
// rules, the text limit, the plans (indexes, not scans), and a seeded differential check
// that stored answers and live matching accept the same events.
#include "filter_sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "database.h"
#include "handles.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "test_seed.h"

namespace {

struct stored_event_t {
    std::string id, pubkey;
    int64_t created_at;
    int kind;
    std::string tags;  // JSON text
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Inserts the events as the relay does (tags as cJSON_Print text; the trigger fills
// event_tags).
void insert_events(const std::vector<stored_event_t>& events) {
    std::string sql = "BEGIN;";
    for (const auto& e : events) {
        json_ptr tags(cJSON_Parse(e.tags.c_str()));
        json_text_ptr printed(cJSON_Print(tags.get()));
        sql += "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
               "VALUES (" + quoted(e.id) + "," + quoted(e.pubkey) + "," +
               std::to_string(e.created_at) + "," + std::to_string(e.kind) +
               ",'regular','c','s'," + quoted(printed.get()) + ");";
    }
    sql += "COMMIT;";
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(g_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
}

json_ptr event_json(const stored_event_t& e) {
    json_ptr event(cJSON_CreateObject());
    cJSON_AddStringToObject(event.get(), "id", e.id.c_str());
    cJSON_AddStringToObject(event.get(), "pubkey", e.pubkey.c_str());
    cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(e.created_at));
    cJSON_AddNumberToObject(event.get(), "kind", e.kind);
    cJSON_AddItemToObject(event.get(), "tags", cJSON_Parse(e.tags.c_str()));
    return event;
}

// The ids the statement of filter_text returns, in order; "<not built>" or "<prepare: …>" when
// it cannot run.
std::vector<std::string> stored_ids(const std::string& filter_text) {
    json_ptr json(cJSON_Parse(filter_text.c_str()));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    std::vector<std::string> ids;
    stored_query_t query;
    if (filter == nullptr || build_stored_query(filter, &query) != 0) {
        free_subscription_filter(filter);
        return {"<not built>"};
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(g_db, query.sql, -1, &raw, nullptr) != SQLITE_OK) {
        free_subscription_filter(filter);
        return {std::string("<prepare: ") + sqlite3_errmsg(g_db) + "> " + query.sql};
    }
    stmt_ptr stmt(raw);
    EXPECT_EQ(bind_stored_query(&query, stmt.get()), SQLITE_OK);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
    }
    stmt.reset();
    free_subscription_filter(filter);
    return ids;
}

// What live matching accepts, in the stored order and cut to the filter's row limit.
std::vector<std::string> live_ids(const std::string& filter_text,
                                  std::vector<stored_event_t> events) {
    json_ptr json(cJSON_Parse(filter_text.c_str()));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
    });
    std::vector<std::string> ids;
    const size_t limit = static_cast<size_t>(stored_query_row_limit(filter));
    for (const auto& e : events) {
        if (ids.size() == limit) break;
        if (event_matches_filter(event_json(e).get(), filter)) ids.push_back(e.id);
    }
    free_subscription_filter(filter);
    return ids;
}

struct StoredQuery : ::testing::Test {
    std::string dir;
    void SetUp() override {
        dir = make_temp_dir();
        const std::string path = dir + "/ostrel.db";
        ASSERT_TRUE(apply_schema(path));
        ASSERT_EQ(sqlite3_open(path.c_str(), &g_db), SQLITE_OK);
    }
    void TearDown() override {
        sqlite3_close(g_db);
        g_db = nullptr;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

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
    const answer_case_t CASES[] = {
        {"all, newest first, lowest id among equal times", "{}",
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
        {"since and until inclusive", R"({"since":200,"until":300})",
         {"b1", "b3", "a2", "a3"}},
        {"since 0 and negative until set no bound", R"({"since":0,"until":-4,"limit":2})",
         {"b1", "b3"}},
        {"#e value", R"({"#e":["x1"]})", {"a2", "a1"}},
        {"#e prefix, event with two matching tags once", R"({"#e":["x"]})", {"a2", "a1", "b2"}},
        {"#e is case-sensitive", R"({"#E":["x1"]})", {"b3"}},
        {"#e and #p both needed", R"({"#e":["x1"],"#p":["q"]})", {"a1"}},
        {"#t with authors", R"({"#t":["no"],"authors":["p2"]})", {"a3"}},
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
        EXPECT_EQ(stored_ids(c.filter), c.ids);
        EXPECT_EQ(live_ids(c.filter, SMALL_SET), c.ids);
    }
}

TEST_F(StoredQuery, LimitNeverMeansUnlimited) {
    struct limit_case_t {
        const char* filter;
        int rows;
    };
    constexpr limit_case_t CASES[] = {
        {"{}", DEFAULT_QUERY_LIMIT},      {R"({"limit":"9"})", DEFAULT_QUERY_LIMIT},
        {R"({"limit":0})", 0},            {R"({"limit":0.7})", 0},
        {R"({"limit":1})", 1},            {R"({"limit":5000})", 5000},
        {R"({"limit":5001})", 5000},      {R"({"limit":-1})", 5000},
        {R"({"limit":1e300})", 5000},     {R"({"limit":-1e300})", 5000},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.filter);
        json_ptr json(cJSON_Parse(c.filter));
        subscription_filter_t* filter = create_subscription_filter(json.get());
        EXPECT_EQ(stored_query_row_limit(filter), c.rows);
        stored_query_t query;
        ASSERT_EQ(build_stored_query(filter, &query), 0);
        EXPECT_NE(std::string(query.sql).find("LIMIT " + std::to_string(c.rows)),
                  std::string::npos);
        free_subscription_filter(filter);
    }
}

TEST_F(StoredQuery, TextGrowsOnlyWithKinds) {
    std::string authors = R"({"authors":[)", kinds = R"({"kinds":[)";
    for (int i = 0; i < 1000; ++i) {
        char pubkey[65];
        std::snprintf(pubkey, sizeof pubkey, "%064d", i);
        authors += std::string(i ? "," : "") + "\"" + pubkey + "\"";
    }
    authors += R"(],"#e":["a","b"],"#p":["c"],"#t":["d"],"#r":["e"],"#x":["f"],"#y":["g"]})";
    insert_events({{"z1", std::string(61, '0') + "999", 5, 1, "[]"}});
    // A follow list of 1000 authors and six tag criteria is answered.
    EXPECT_EQ(stored_ids(R"({"authors":[)" + authors.substr(12)), std::vector<std::string>{});
    authors = authors.substr(0, authors.find("],\"#e\"")) + "]}";
    EXPECT_EQ(stored_ids(authors), std::vector<std::string>{"z1"});

    for (int i = 0; i < 200; ++i) kinds += std::string(i ? "," : "") + std::to_string(10000 + i);
    kinds += "]}";
    EXPECT_EQ(stored_ids(kinds), std::vector<std::string>{"<not built>"});
    json_ptr json(cJSON_Parse(kinds.c_str()));
    subscription_filter_t* filter = create_subscription_filter(json.get());
    stored_query_t query;
    EXPECT_EQ(build_stored_query(filter, &query), -1);
    EXPECT_EQ(query.overflowed, 1);
    free_subscription_filter(filter);
}

// The plan of each common filter searches an index; none reads a table from end to end.
TEST_F(StoredQuery, CommonFiltersAreServedByIndexes) {
    const std::string pk(64, 'a');
    const char* FILTERS[] = {
        R"({"ids":["aa"]})",  R"({"authors":["aa"],"kinds":[1],"limit":20})",
        R"({"#e":["aa"]})",   R"({"#p":["aa"],"kinds":[1,7]})",
        R"({"kinds":[1],"limit":500})", R"({"authors":["aa","bb"],"#e":["x"]})",
        R"({"since":5})",
    };
    for (const char* text : FILTERS) {
        SCOPED_TRACE(text);
        json_ptr json(cJSON_Parse(text));
        subscription_filter_t* filter = create_subscription_filter(json.get());
        stored_query_t query;
        ASSERT_EQ(build_stored_query(filter, &query), 0);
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
        for (const char* scan : {"SCAN e\n", "SCAN t\n", "SCAN events\n", "SCAN event_tags\n"}) {
            EXPECT_EQ(plan.find(scan), std::string::npos) << plan;
        }
        free_subscription_filter(filter);
    }
}

// ---- the differential check ----

std::string random_hex(std::mt19937& rng, size_t length) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) text += DIGITS[rng() % 4];  // few digits: shared prefixes
    return text;
}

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

std::string random_filter(std::mt19937& rng, const std::vector<std::string>& ids,
                          const std::vector<std::string>& pubkeys,
                          const std::vector<std::string>& values) {
    std::vector<std::string> members;
    if (rng() % 4 == 0) members.push_back("\"ids\":" + random_list(rng, ids));
    if (rng() % 3 == 0) members.push_back("\"authors\":" + random_list(rng, pubkeys));
    if (rng() % 3 == 0) {
        std::string kinds = "[";
        for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
            kinds += (i ? "," : "") + std::to_string(rng() % 4) + (rng() % 3 ? "" : ".5");
        }
        members.push_back("\"kinds\":" + kinds + "]");
    }
    if (rng() % 3 == 0) members.push_back("\"since\":" + std::to_string(int(rng() % 40) - 5));
    if (rng() % 3 == 0) members.push_back("\"until\":" + std::to_string(int(rng() % 40) - 5));
    for (const char* tag : {"#e", "#p", "#E"}) {
        if (rng() % 4 == 0) {
            members.push_back(std::string("\"") + tag + "\":" +
                              (rng() % 8 == 0 ? "\"x\"" : random_list(rng, values)));
        }
    }
    if (rng() % 3 == 0) members.push_back("\"limit\":" + std::to_string(int(rng() % 12) - 2));
    std::shuffle(members.begin(), members.end(), rng);
    std::string filter = "{";
    for (size_t i = 0; i < members.size(); ++i) filter += (i ? "," : "") + members[i];
    return filter + "}";
}

TEST_F(StoredQuery, SeededDifferentialAgainstLiveMatching) {
    const unsigned seed = test_seed("differential");
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<std::string> ids, pubkeys, values;
    for (int i = 0; i < 8; ++i) pubkeys.push_back(random_hex(rng, 1 + rng() % 6));
    for (int i = 0; i < 10; ++i) values.push_back(random_hex(rng, 1 + rng() % 5));
    std::vector<stored_event_t> events;
    for (int i = 0; i < 150; ++i) {
        stored_event_t e;
        e.id = random_hex(rng, 6) + std::to_string(i);  // unique
        e.pubkey = pubkeys[rng() % pubkeys.size()];
        e.created_at = rng() % 30;
        e.kind = static_cast<int>(rng() % 4);
        e.tags = "[";
        for (int t = 0, n = static_cast<int>(rng() % 4); t < n; ++t) {
            const char* name = rng() % 2 ? "e" : (rng() % 2 ? "p" : "E");
            e.tags += std::string(t ? "," : "") + "[\"" + name + "\",\"" +
                      values[rng() % values.size()] + "\"" + (rng() % 4 ? "" : ",\"x\"") + "]";
        }
        e.tags += rng() % 10 == 0 ? ",[\"e\"]]" : "]";
        if (e.tags == "[,[\"e\"]]") e.tags = "[[\"e\"]]";
        ids.push_back(e.id);
        events.push_back(e);
    }
    insert_events(events);
    for (int round = 0; round < 400; ++round) {
        const std::string filter = random_filter(rng, ids, pubkeys, values);
        SCOPED_TRACE(filter);
        ASSERT_EQ(stored_ids(filter), live_ids(filter, events));
    }
}

}  // namespace
