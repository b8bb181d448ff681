// Ingest throughput: events acknowledged with OK true per second by the real relay over 1 and
// over 8 connections, against the bare rate of the same rows written into the same schema (WAL)
// one event per synced commit, measured in the same run. The relay commits the events of a
// service pass together, so its figure of merit is relay rate / bare rate. Each relay figure is
// measured with the relay's default verification threads and with --verify-threads 0 (checks
// on the service thread), and the service thread's own CPU per event is given for both.
//
//   bench_ingest [events per run, default 1500] [runs, default 5]
//   bench_ingest [events per run] [runs] replace
//
// The second form measures what replacement costs on ingest instead: streams of kind 1 notes,
// kind 0 profiles (each event a newer version of its author's) and kind 30023 articles (each a
// newer version of one of its author's 50 addresses), over one connection, to a relay with every
// rule off (every version kept) and to one started with --replaceable.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "bench_relay.h"
#include "free_port.h"
#include "handles.h"
#include "store/database.h"
#include "store/event_tags.h"
#include "store/statement_cache.h"
#include "ws_client.h"

namespace {

using bench::bench_event_t;
using bench::bench_relay_t;
using bench::cpu_seconds;
using bench::make_events;
using bench::median;
using bench::remove_dir;

using clock_type = std::chrono::steady_clock;

// The floor: one event at a time, its row and its tag rows written as the relay writes them and
// committed and synced on their own, the insert statement prepared for each row, as the relay
// stored every event until it committed once per service pass.
double bare_insert_rate(const std::vector<bench_event_t>& events) {
    const std::string dir = bench::make_relay_dir("ingest");
    if (sqlite3_open((dir + "/db/ostrel.db").c_str(), &g_db) != SQLITE_OK) std::abort();
    std::vector<json_ptr> tags;
    for (const auto& e : events) tags.emplace_back(cJSON_Parse(e.tags_text.c_str()));
    const char* sql =
        "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    const auto t0 = clock_type::now();
    for (size_t i = 0; i < events.size(); ++i) {
        const bench_event_t& e = events[i];
        if (sqlite3_exec(g_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(g_db, sql, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, e.id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, e.pubkey.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, e.created_at);
        sqlite3_bind_int(stmt, 4, e.kind);
        sqlite3_bind_text(stmt, 5, "regular", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 6, e.content.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 7, e.sig.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 8, e.tags_text.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
        sqlite3_finalize(stmt);
        if (insert_event_tags(sqlite3_last_insert_rowid(g_db), e.created_at, tags[i].get()) != 0 ||
            sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    finalize_cached_statements();
    sqlite3_close(g_db);
    g_db = nullptr;
    remove_dir(dir);
    return static_cast<double>(events.size()) / seconds;
}

// threads < 0: the relay's default number of verification threads; option, when given, one
// more argument (an event rule). Its log goes to a pipe (see relay_log_t). Aborts when it does
// not start.
bench_relay_t start_relay(int threads, const char* option) {
    bench_relay_t relay =
        bench::relay_in(bench::make_relay_dir("ingest"), bench::relay_log_t::PIPE);
    std::vector<std::string> args;
    if (threads >= 0) args = {"--verify-threads", std::to_string(threads)};
    if (option != nullptr) args.push_back(option);
    if (!bench::start_relay(&relay, find_free_port(), args)) std::abort();
    return relay;
}

struct relay_rate_t {
    double per_second;             // OK true per second
    double cpu_per_event;          // the relay's CPU time per event in the run, microseconds
    double service_cpu_per_event;  // the service thread's alone
};

// Events acknowledged with OK true per second, the events split over connections. The
// connections are open before the clock starts, as the bare rate's database is: a handshake is
// not ingest.
relay_rate_t relay_rate(const std::vector<bench_event_t>& events, int connections,
                        int verify_threads, const char* option = nullptr) {
    bench_relay_t relay = start_relay(verify_threads, option);
    std::vector<std::vector<bench_event_t>> shares(static_cast<size_t>(connections));
    for (size_t i = 0; i < events.size(); ++i) shares[i % shares.size()].push_back(events[i]);
    std::vector<ws_client_t> clients(shares.size());
    for (auto& c : clients)
        if (!c.connect(relay.port)) std::fprintf(stderr, "could not connect to the relay\n");
    std::atomic<size_t> accepted{0};
    const double cpu0 = cpu_seconds(relay.pid);
    const double service0 = cpu_seconds(relay.pid, true);
    const auto t0 = clock_type::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < shares.size(); ++i)
        threads.emplace_back([&, i] { accepted += bench::publish_all(clients[i], shares[i]); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = cpu_seconds(relay.pid) - cpu0;
    const double service = cpu_seconds(relay.pid, true) - service0;
    bench::stop_relay(&relay);
    if (accepted != events.size())
        std::fprintf(stderr, "only %zu of %zu events accepted\n", accepted.load(), events.size());
    remove_dir(relay.dir);
    const double count = static_cast<double>(events.size());
    return {static_cast<double>(accepted) / seconds, cpu * 1e6 / count, service * 1e6 / count};
}

// The replacement figures: per stream, the medians over the runs of OK true per second and the
// relay's CPU per event, without and with --replaceable.
int replacement_report(size_t count, int runs) {
    struct stream_t {
        const char* name;
        int32_t kind;
        size_t addresses;
    };
    constexpr stream_t STREAMS[] = {
        {"kind 1 notes", 1, 0}, {"kind 0 profiles", 0, 0}, {"kind 30023 articles", 30023, 50}};
    std::printf("median of %d runs of %zu events over 1 connection:\n", runs, count);
    for (const stream_t& stream : STREAMS) {
        std::vector<double> rate[2], cpu[2];
        for (int run = 0; run < runs; ++run) {
            const std::vector<bench_event_t> events =
                make_events(count, run, stream.kind, stream.addresses);
            for (int on = 0; on < 2; ++on) {
                const relay_rate_t r = relay_rate(events, 1, -1, on ? "--replaceable" : nullptr);
                rate[on].push_back(r.per_second);
                cpu[on].push_back(r.cpu_per_event);
            }
        }
        std::printf(
            "  %-20s every version kept %.0f OK true/s, %.0f us CPU per event; "
            "--replaceable %.0f OK true/s, %.0f us\n",
            stream.name, median(rate[0]), median(cpu[0]), median(rate[1]), median(cpu[1]));
    }
    return 0;
}

// The figures of one set-up (connections, threads) over the runs.
struct series_t {
    const char* name;
    int connections;
    int threads;  // < 0: the relay's default
    std::vector<double> rate, ratio, cpu, service_cpu;
};

void print_series(const series_t& s) {
    std::printf(
        "  %-26s %6.0f OK true/s, %5.2fx the bare rate; CPU per event %4.0f us, %4.0f us "
        "of it on the service thread\n",
        s.name, median(s.rate), median(s.ratio), median(s.cpu), median(s.service_cpu));
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (argc > 3 && std::strcmp(argv[3], "replace") == 0) return replacement_report(count, runs);
    std::vector<double> bare;
    std::vector<series_t> series = {{"1 connection, pool", 1, -1, {}, {}, {}, {}},
                                    {"1 connection, 0 threads", 1, 0, {}, {}, {}, {}},
                                    {"8 connections, pool", 8, -1, {}, {}, {}, {}},
                                    {"8 connections, 0 threads", 8, 0, {}, {}, {}, {}}};
    std::vector<double> pool_gain_one, pool_gain_eight;
    // Each run measures them all back to back, so that the ratios of one run share the state
    // of the disk; the figures are the medians of the runs' ratios.
    for (int run = 0; run < runs; ++run) {
        const std::vector<bench_event_t> events = make_events(count, run);
        bare.push_back(bare_insert_rate(events));
        std::printf("run %d: bare %.0f/s", run, bare.back());
        for (series_t& s : series) {
            const relay_rate_t r = relay_rate(events, s.connections, s.threads);
            s.rate.push_back(r.per_second);
            s.ratio.push_back(r.per_second / bare.back());
            s.cpu.push_back(r.cpu_per_event);
            s.service_cpu.push_back(r.service_cpu_per_event);
            std::printf(", %s %.0f/s", s.name, r.per_second);
        }
        pool_gain_one.push_back(series[0].rate.back() / series[1].rate.back());
        pool_gain_eight.push_back(series[2].rate.back() / series[3].rate.back());
        std::printf("\n");
    }
    std::printf("median of %d runs of %zu events:\n", runs, count);
    std::printf("  one event per synced commit: %.0f events/s\n", median(bare));
    for (const series_t& s : series) print_series(s);
    std::printf("  pool against 0 threads: %.2fx over 1 connection, %.2fx over 8 (target >= 2.5)\n",
                median(pool_gain_one), median(pool_gain_eight));
    std::printf("  targets: 8 connections with the pool >= 8x the bare rate; 1 connection >= 2x\n");
    return 0;
}
