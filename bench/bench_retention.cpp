// Retention against the real relay: another client's OK latency (p50, p99) while the relay
// prunes a million rows in its batches, as a ratio to the same latency with retention off, in
// one run; and how long the pruning took.
//
//   bench_retention [--rows N] [--probes N]
//
// The data set holds N prunable rows written with SQL (70% deliveries in event_broadcasts, 20%
// subscription_events rows of ended subscriptions, 10% events of kind 20001 with a tag row
// each, all 40 days old); it is kept under build/bench-data/ and each run copies it. The client
// publishes one event at a time and waits for its OK: --probes of them with retention off, and
// with it on as many as go out until nothing prunable is left.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_events.h"
#include "bench_relay.h"
#include "free_port.h"
#include "ws_client.h"

namespace {

using bench::bench_relay_t;
using bench::percentile;
using clock_type = std::chrono::steady_clock;

constexpr int64_t AGE_SECONDS = 40 * 86400;
constexpr const char* RETENTION_CONFIG =
    "[retention]\naudit_days = 30\n[[retention.events]]\nkinds = [20001]\nseconds = 3600\n";
// The prunable rows left, read through the relay's own indexes.
constexpr const char* LEFT_SQL =
    "SELECT EXISTS (SELECT 1 FROM event_broadcasts WHERE delivered_at < strftime('%s', 'now') - "
    "30 * 86400) OR EXISTS (SELECT 1 FROM subscription_events WHERE ended_at < "
    "strftime('%s', 'now') - 30 * 86400) OR EXISTS (SELECT 1 FROM subscription_events WHERE "
    "event_type = 'closed' AND logged_at < strftime('%s', 'now') - 30 * 86400) OR EXISTS (SELECT 1 "
    "FROM events WHERE kind = 20001 AND "
    "created_at < strftime('%s', 'now') - 3600)";
constexpr double MAX_PRUNING_SECONDS = 600;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

std::string data_path(int rows) {
    return bench::data_set_path("retention-v1-" + std::to_string(rows) + ".db");
}

// The rows of the data set, all AGE_SECONDS old.
std::string seed_sql(int rows) {
    const std::string at = "strftime('%s', 'now') - " + std::to_string(AGE_SECONDS);
    const std::string broadcasts = std::to_string(rows / 10 * 7);
    const std::string subscriptions = std::to_string(rows / 10);  // a created and a closed each
    const std::string events = std::to_string(rows - rows / 10 * 7 - 2 * (rows / 10));
    auto series = [](const std::string& n) {
        return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + n +
               ") ";
    };
    return "PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000; BEGIN;" + series(broadcasts) +
           "INSERT INTO event_broadcasts (event_id, subscription_id, client_ip, delivered_at) "
           "SELECT printf('%064x', i), 'sub' || (i % 1000), '10.0.0.' || (i % 250), " +
           at + " FROM c;" + series(subscriptions) +
           "INSERT INTO subscription_events (subscription_id, client_ip, event_type, "
           "filter_json, events_sent, ended_at, logged_at) SELECT 'sub' || i, '10.0.0.1', "
           "'created', '[{\"kinds\":[1]}]', 7, " +
           at + ", " + at + " - 60 FROM c;" + series(subscriptions) +
           "INSERT INTO subscription_events (subscription_id, client_ip, event_type, logged_at) "
           "SELECT 'sub' || i, '10.0.0.1', 'closed', " +
           at + " FROM c;" + series(events) +
           "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
           "SELECT printf('%064x', i), printf('%064x', i % 1000), " +
           at +
           " + i, 20001, 'ephemeral', 'typing', printf('%0128x', i), "
           "'[[\"p\",\"' || printf('%064x', i % 1000) || '\"]]' FROM c;"
           "INSERT INTO event_tags (name, value, created_at, event_seq) SELECT 'p', "
           "printf('%064x', (seq - 1) % 1000), created_at, seq FROM events;"
           "COMMIT;";
}

bool ensure_data_set(int rows) {
    return bench::ensure_data_set(data_path(rows), seed_sql(rows),
                                  std::to_string(rows) + " prunable rows");
}

// A relay on a copy of the data set, with the retention configuration when asked for; pid -1
// when it did not start listening (its copy is removed then).
bench_relay_t start_relay(int rows, bool retention) {
    bench_relay_t relay = bench::relay_in(bench::copy_relay_dir("retention", data_path(rows)));
    std::ofstream(relay.dir + "/relay.toml") << (retention ? RETENTION_CONFIG : "");
    if (!bench::start_relay(&relay, find_free_port(), {"--config", "relay.toml"}))
        bench::remove_dir(relay.dir);
    return relay;
}

void stop_relay(bench_relay_t& relay) {
    bench::stop_relay(&relay);
    bench::remove_dir(relay.dir);
}

// True while the relay's file still holds prunable rows (read on a connection of our own).
bool rows_left(const bench_relay_t& relay) {
    sqlite3* db = nullptr;
    bool left = true;
    if (sqlite3_open_v2((relay.dir + "/db/ostrel.db").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, LEFT_SQL, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            left = sqlite3_column_int(stmt, 0) != 0;
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return left;
}

// Publishes events in turn, each after the OK of the one before, and returns each OK's
// latency in ms: count of them, or, with until_pruned, those sent while rows were left.
std::vector<double> publish(const bench_relay_t& relay,
                            const std::vector<bench::bench_event_t>& events, size_t count,
                            bool until_pruned, double* pruning_ms) {
    std::vector<double> latencies;
    ws_client_t client;
    if (!client.connect(relay.port)) return latencies;
    const auto start = clock_type::now();
    auto last_check = start;
    for (size_t i = 0; i < events.size() && (until_pruned || i < count); ++i) {
        const auto sent = clock_type::now();
        if (!client.send_text(events[i].message)) break;
        std::optional<std::string> ok;
        while ((ok = client.read_message(10000)) && ok->find("\"OK\"") == std::string::npos) {
        }
        if (!ok) break;
        latencies.push_back(ms_since(sent));
        if (!until_pruned || ms_since(last_check) < 250) continue;
        last_check = clock_type::now();
        if (!rows_left(relay) || ms_since(start) > MAX_PRUNING_SECONDS * 1000) break;
    }
    if (pruning_ms != nullptr) *pruning_ms = ms_since(start);
    return latencies;
}

}  // namespace

int main(int argc, char** argv) {
    int rows = 1000000;
    size_t probes = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--probes") == 0) probes = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (!ensure_data_set(rows)) return 1;
    std::fprintf(stderr, "signing events\n");
    const std::vector<bench::bench_event_t> events = bench::make_events(200000, 7);

    bench_relay_t off = start_relay(rows, false);
    if (off.pid < 0) return 1;
    const std::vector<double> reference = publish(off, events, probes, false, nullptr);
    stop_relay(off);

    bench_relay_t on = start_relay(rows, true);
    if (on.pid < 0) return 1;
    double pruning_ms = 0;
    const std::vector<double> pruning = publish(on, events, 0, true, &pruning_ms);
    const bool done = !rows_left(on);
    stop_relay(on);

    const double r50 = percentile(reference, 0.5), r99 = percentile(reference, 0.99);
    const double p50 = percentile(pruning, 0.5), p99 = percentile(pruning, 0.99);
    std::printf("%d prunable rows: %s in %.1f s (%.0f rows/s)\n", rows,
                done ? "pruned" : "NOT all pruned", pruning_ms / 1000, rows / (pruning_ms / 1000));
    std::printf("| OK latency | retention off (%zu OKs) | while pruning (%zu OKs) | ratio |\n",
                reference.size(), pruning.size());
    std::printf("| p50 | %.3f ms | %.3f ms | %.2fx |\n", r50, p50, p50 / r50);
    std::printf("| p99 | %.3f ms | %.3f ms | %.2fx |\n", r99, p99, p99 / r99);
    std::printf("| max | %.3f ms | %.3f ms | |\n", percentile(reference, 1.0),
                percentile(pruning, 1.0));
    return done ? 0 : 1;
}
