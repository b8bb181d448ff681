// REQ to EOSE against 100,000 and 1,000,000 stored events: p50 and p99 latency of the whole
// REQ path (refusal checks, registration with its audit row, the stored-event query, every
// EVENT queued, EOSE queued) for the common filters, and events sent per second for a large
// answer; and, at 1,000,000, the stored-event statement alone (build, prepare, step every row)
// for kinds and notifications filters. The loader writes each data set once, through the
// relay's own insert statement in one transaction, has db/schema.sql fill its tag table from
// the stored tags, and keeps it under build/bench-data/.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_sessions.h"
#include "handles.h"
#include "net/message_dispatch.h"
#include "store/database.h"
#include "store/filter_sql.h"
#include "subscriptions/subscription_filter.h"

namespace {

// Gives 2,000 authors for 100,000 events and 20,000 for 1,000,000. A data file is reused when its
// row count matches, so a change to this or to another generator value also needs a new name in
// data_path.
constexpr int EVENTS_PER_AUTHOR = 50;
// Every POPULAR_EVERY-th event also tags the first author, whose notifications are then many
// (100,000 of 1,000,000): a plan that sorts every tagged event shows.
constexpr int POPULAR_EVERY = 10;
constexpr const char* INSERT_EVENT_SQL =
    "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Writes 16 digits per random word, zero-padded: 4 words make a 64-digit id or pubkey, 8 make a
// 128-digit signature. Each word takes one draw from rng, so changing words shifts every value
// drawn after it.
std::string hex(std::mt19937_64& rng, int words = 4) {
    std::string text;
    char word[17];
    for (int i = 0; i < words; ++i) {
        std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(rng()));
        text += word;
    }
    return text;
}

// The values the filters pick from, drawn from the data set.
struct data_set_t {
    int events = 0;
    // Null marks a slot that data_set has not filled yet.
    sqlite3* db = nullptr;
    std::vector<std::string> ids, authors, e_values;
};

std::string data_path(int events) {
    // "v3": the data sets with a popular author, at schema version 2; the name keeps earlier
    // files from being reused.
    return std::string(OSTREL_SOURCE_DIR) + "/build/bench-data/req-v3-" + std::to_string(events) +
           ".db";
}

// Of ten consecutive events seven are kind 1 and one each is kind 7, 0 and 3. Kinds 6 and 9735,
// which some filters ask for, match no stored row.
int kind_of(int i) {
    switch (i % 10) {
        case 7:
            return 7;
        case 8:
            return 0;
        case 9:
            return 3;
        default:
            return 1;
    }
}

// Authors are the same for a size on every run, so samples can be drawn without a query.
std::vector<std::string> make_authors(int events) {
    // The fixed seed has to stay, because the pubkeys inside an existing data file came from this
    // same sequence.
    std::mt19937_64 rng(1);
    std::vector<std::string> authors;
    for (int i = 0; i < events / EVENTS_PER_AUTHOR; ++i) authors.push_back(hex(rng));
    return authors;
}

void load(sqlite3* db, int events, const std::vector<std::string>& authors) {
    // One transaction spares a commit per row, and synchronous=OFF skips the waits for the disk. A
    // load cut short leaves a row count that does not match, so the next run builds the file
    // again.
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, INSERT_EVENT_SQL, -1, &raw, nullptr);
    stmt_ptr stmt(raw);
    std::mt19937_64 rng(2);
    std::vector<std::string> ids;
    const std::string content(100, 'c');
    for (int i = 0; i < events; ++i) {
        ids.push_back(hex(rng));
        // The new id is already in ids, so the modulus is never zero and an event may reference
        // itself; event 0 always does.
        const std::string& referenced = ids[rng() % ids.size()];
        std::string tags = "[[\"e\", \"" + referenced + "\"], [\"p\", \"" +
                           authors[rng() % authors.size()] + "\"]";
        if (i % POPULAR_EVERY == 0) tags += ", [\"p\", \"" + authors[0] + "\"]";
        tags += "]";
        const std::string sig = hex(rng, 8);
        bind_text(stmt.get(), 1, ids.back().c_str());
        // 7919 shares no factor with 2,000 or 20,000, so the stride visits every author once
        // before repeating and each ends with exactly 50 events. With 2,000 authors, event 1 goes
        // to author 1919.
        bind_text(stmt.get(), 2, authors[(static_cast<size_t>(i) * 7919) % authors.size()].c_str());
        // Two events share each second: events 0 and 1 get 1700000000, event 2 gets 1700000001.
        // Queries ordered by time therefore meet ties.
        sqlite3_bind_int64(stmt.get(), 3, 1700000000 + i / 2);
        sqlite3_bind_int(stmt.get(), 4, kind_of(i));
        bind_text(stmt.get(), 5, "regular");
        bind_text(stmt.get(), 6, content.c_str());
        bind_text(stmt.get(), 7, sig.c_str());
        bind_text(stmt.get(), 8, tags.c_str());
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) std::abort();
        // The statement has to be reset before the next round can bind new values to it.
        sqlite3_reset(stmt.get());
    }
    stmt.reset();
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

// Returns the first column of each row as text, so even a count comes back as a string. When the
// statement cannot be prepared, for example because the table does not exist, the result is empty,
// which data_set takes as a sign to build the file. The column must not hold NULL.
std::vector<std::string> sample_column(sqlite3* db, const char* sql) {
    std::vector<std::string> values;
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    stmt_ptr stmt(raw);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
    }
    return values;
}

// Opens or builds a data set on first use and keeps it, with its database handle, for the rest of
// the process. The benchmarks call it before their timed loops, so loading does not count towards
// the figures.
data_set_t& data_set(int events) {
    static data_set_t sets[2];
    // There is one slot per size in use. Two different sizes above 100,000 would share slot 1, and
    // the second caller would get the first one's data.
    data_set_t& set = sets[events > 100000 ? 1 : 0];
    if (set.db != nullptr) return set;
    set.events = events;
    const std::string path = data_path(events);
    std::system(("mkdir -p '" OSTREL_SOURCE_DIR "/build/bench-data'"));
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const std::vector<std::string> count = sample_column(db, "SELECT count(*) FROM events");
    set.authors = make_authors(events);
    // A file that was just created has no events table, so count is empty; a partly loaded one
    // gives another number. Both are rebuilt from nothing.
    if (count.empty() || count[0] != std::to_string(events)) {
        sqlite3_close(db);
        // The -wal and -shm files go too, so that leftovers of the old database are not paired
        // with the new one.
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
        const std::string schema =
            "sqlite3 '" + path + "' < '" OSTREL_SOURCE_DIR "/db/schema.sql' > /dev/null";
        if (std::system(schema.c_str()) != 0) std::abort();
        sqlite3_open(path.c_str(), &db);
        std::fprintf(stderr, "loading %d events into %s\n", events, path.c_str());
        load(db, events, set.authors);
        // Our connection is closed before the sqlite3 shell works on the file, and a new one is
        // opened once the tag table is filled.
        sqlite3_close(db);
        // The schema fills an empty tag table from the stored tags, as for a file it upgrades.
        if (std::system(schema.c_str()) != 0) std::abort();
        sqlite3_open(path.c_str(), &db);
    }
    set.db = db;
    // SQLite's random() is not seeded here, so the sampled ids and e values differ from run to
    // run, while the authors stay the same.
    set.ids = sample_column(db, "SELECT id FROM events ORDER BY random() LIMIT 1000");
    set.e_values = sample_column(db,
                                 "SELECT value FROM event_tags WHERE name = 'e' "
                                 "ORDER BY random() LIMIT 1000");
    return set;
}

// One connection serves all REQ benchmarks. The context is declared first because opening the
// session needs it; a failed open leaves wsi null and ends the run.
bench::session_t& session() {
    static struct lws_context* context = bench::create_session_context();
    static bench::session_t s = bench::open_session(context);
    if (s.wsi == nullptr) std::abort();
    return s;
}

using make_filter_t = std::string (*)(const data_set_t&, std::mt19937_64&);

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string one_id(const data_set_t& d, std::mt19937_64& rng) {
    return "{\"ids\":[" + quoted(d.ids[rng() % d.ids.size()]) + "]}";
}
std::string one_author(const data_set_t& d, std::mt19937_64& rng) {
    return "{\"authors\":[" + quoted(d.authors[rng() % d.authors.size()]) +
           "],\"kinds\":[1],\"limit\":20}";
}
std::string one_e(const data_set_t& d, std::mt19937_64& rng) {
    return "{\"#e\":[" + quoted(d.e_values[rng() % d.e_values.size()]) + "]}";
}
// No limit is given, so the answer size follows the tags: about 50 events for a typical author,
// far more on the rare draw of authors[0].
std::string one_p(const data_set_t& d, std::mt19937_64& rng) {
    return "{\"#p\":[" + quoted(d.authors[rng() % d.authors.size()]) + "]}";
}
// Authors are drawn with replacement, so the list of 1,000 may name one twice.
std::string thousand_authors(const data_set_t& d, std::mt19937_64& rng) {
    std::string list;
    for (int i = 0; i < 1000; ++i) {
        if (i > 0) list += ",";
        list += quoted(d.authors[rng() % d.authors.size()]);
    }
    return "{\"authors\":[" + list + "],\"kinds\":[1],\"limit\":100}";
}
std::string kind1_500(const data_set_t&, std::mt19937_64&) {
    return "{\"kinds\":[1],\"limit\":500}";
}

std::string kinds_1_6_7_500(const data_set_t&, std::mt19937_64&) {
    return "{\"kinds\":[1,6,7],\"limit\":500}";
}
// A client's notifications: replies, reposts, reactions and zaps that tag one pubkey.
std::string notifications(const data_set_t& d, std::mt19937_64& rng) {
    return "{\"kinds\":[1,6,7,9735],\"#p\":[" + quoted(d.authors[rng() % d.authors.size()]) + "]}";
}
// Always asks for authors[0]. The events that carry its extra tag have an index divisible by ten,
// which kind_of makes kind 1, so all of them pass the kinds test.
std::string popular_notifications(const data_set_t& d, std::mt19937_64&) {
    return "{\"kinds\":[1,6,7,9735],\"#p\":[" + quoted(d.authors[0]) + "]}";
}

// Sorts its own copy and rounds the rank down: for 100 values, p 0.99 gives 98.01 and so index 98.
// values must not be empty, since size() - 1 would wrap.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_ReqToEose(benchmark::State& state, int events, make_filter_t make_filter) {
    data_set_t& d = data_set(events);
    // Points the relay's global handle at this data set before any message is dispatched, since
    // the previous benchmark may have used the other size.
    g_db = d.db;
    bench::session_t& s = session();
    std::mt19937_64 rng(3);
    std::vector<double> latencies;
    size_t bytes = 0;
    double seconds = 0;
    int64_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string request = "[\"REQ\",\"bench\"," + make_filter(d, rng) + "]";
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        dispatch_client_message(s.wsi, s.pss, request.data(), request.size());
        // Timed by hand as well, because percentiles need the latency of each single request,
        // which the library's own total does not give.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        latencies.push_back(elapsed * 1e6);
        seconds += elapsed;
        // Nothing services the socket in this loop, so the whole answer is still queued and can be
        // counted: 20 events and the EOSE make 21 messages, of which 20 are added to sent.
        for (auto* m = s.pss->outbound.head; m != nullptr; m = m->next) ++sent;
        sent -= 1;  // EOSE
        // Emptied before the next REQ, or the messages of this one would be counted again.
        bytes += bench::drop_queued(s);
        const char close[] = "[\"CLOSE\",\"bench\"]";
        // Closes the subscription outside the timing, so the next REQ with the same id starts as a
        // new one.
        dispatch_client_message(s.wsi, s.pss, close, sizeof close - 1);
        state.ResumeTiming();
    }
    state.counters["p50_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["events_per_s"] = static_cast<double>(sent) / seconds;
    state.counters["events_per_req"] =
        static_cast<double>(sent) / static_cast<double>(latencies.size());
    benchmark::DoNotOptimize(bytes);
}

// Runs the statement of filter_text (the whole answer, or page when not null) and reads every
// column of every row as the relay does. The number of rows; -1 when it cannot run.
int run_stored_statement(sqlite3* db, const std::string& filter_text, const stored_page_t* page) {
    json_ptr json(cJSON_Parse(filter_text.c_str()));
    std::unique_ptr<subscription_filter_t, free_with<free_subscription_filter>> filter(
        create_subscription_filter(json.get()));
    stored_query_t query;
    // A filter that could not be created is caught here, before the query builder would receive a
    // null pointer.
    if (!filter || build_stored_query(filter.get(), page, &query) != 0) return -1;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, query.sql, -1, &raw, nullptr) != SQLITE_OK) return -1;
    stmt_ptr stmt(raw);
    if (bind_stored_query(&query, stmt.get()) != SQLITE_OK) return -1;
    int rows = 0;
    size_t bytes = 0;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        for (int column = 0; column < 7; ++column) {
            // The text is requested before the length, so the byte count that follows is that of
            // the text form.
            sqlite3_column_text(stmt.get(), column);
            bytes += static_cast<size_t>(sqlite3_column_bytes(stmt.get(), column));
        }
        ++rows;
    }
    benchmark::DoNotOptimize(bytes);
    return rows;
}

// The stored-event statement alone, in process: p50 and p99 per statement, rows per statement.
void BM_StoredStatement(benchmark::State& state, int events, make_filter_t make_filter) {
    data_set_t& d = data_set(events);
    std::mt19937_64 rng(3);
    std::vector<double> latencies;
    int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string filter = make_filter(d, rng);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // A null page asks for the whole answer in one statement.
        const int n = run_stored_statement(d.db, filter, nullptr);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Returning here also skips the counters below, which would otherwise be worked out from
        // an empty list if the first statement failed.
        if (n < 0) {
            state.SkipWithError("statement not run");
            return;
        }
        latencies.push_back(elapsed * 1e6);
        rows += n;
    }
    state.counters["p50_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["rows_per_statement"] =
        static_cast<double>(rows) / static_cast<double>(latencies.size());
}

// Registers 16 REQ benchmarks, eight filters at two sizes, and four statement benchmarks at
// 1,000,000. No data is loaded here: a size that the command line filters out is never built.
void register_all() {
    struct filter_case_t {
        const char* name;
        make_filter_t make;
    };
    const filter_case_t CASES[] = {
        {"one_id", one_id},
        {"one_author_kind1_limit20", one_author},
        {"one_e", one_e},
        {"one_p", one_p},
        {"1000_authors_kind1_limit100", thousand_authors},
        {"kind1_limit500", kind1_500},
        {"kinds_1_6_7_limit500", kinds_1_6_7_500},
        {"notifications", notifications},
    };
    for (int events : {100000, 1000000}) {
        for (const auto& c : CASES) {
            const std::string name = "ReqToEose/" + std::to_string(events) + "/" + c.name;
            benchmark::RegisterBenchmark(name.c_str(), BM_ReqToEose, events, c.make)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(1.0);
        }
    }
    const filter_case_t STATEMENTS[] = {
        {"kinds_1_limit500", kind1_500},
        {"kinds_1_6_7_limit500", kinds_1_6_7_500},
        {"notifications", notifications},
        {"notifications_of_popular", popular_notifications},
    };
    for (const auto& c : STATEMENTS) {
        const std::string name = std::string("StoredStatement/1000000/") + c.name;
        benchmark::RegisterBenchmark(name.c_str(), BM_StoredStatement, 1000000, c.make)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(1.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before RunSpecifiedBenchmarks, which runs what is registered by then.
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
