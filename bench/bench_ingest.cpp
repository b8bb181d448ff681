// Ingest throughput: events acknowledged with OK true per second by the real relay over 1 and
// over 8 connections, against the bare rate of durable autocommit inserts of the same rows into
// the same schema (WAL), measured in the same run. Every bare insert syncs; the relay commits
// the events of a service pass together, so its figure of merit is relay rate / bare rate.
//
//   bench_ingest [events per run, default 1500] [runs, default 5]
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "event_serialize.h"
#include "free_port.h"
#include "handles.h"
#include "ws_client.h"

namespace {

using bench::bench_event_t;
using bench::make_events;

using clock_type = std::chrono::steady_clock;

constexpr int WINDOW = 32;  // events in flight per connection

// A fresh directory with db/ostrel.db made from the schema.
std::string make_db_dir() {
    char pattern[] = "/tmp/ostrel-bench-ingest-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string command = "mkdir -p '" + dir + "/db' && sqlite3 '" + dir +
                                "/db/ostrel.db' < '" OSTREL_SOURCE_DIR
                                "/db/schema.sql' > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    return dir;
}

void remove_dir(const std::string& dir) { std::system(("rm -rf '" + dir + "'").c_str()); }

// The floor: the relay's insert statement, prepared, bound and stepped per row, autocommit.
double bare_insert_rate(const std::vector<bench_event_t>& events) {
    const std::string dir = make_db_dir();
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/db/ostrel.db").c_str(), &db) != SQLITE_OK) std::abort();
    const char* sql =
        "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    const auto t0 = clock_type::now();
    for (const auto& e : events) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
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
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    sqlite3_close(db);
    remove_dir(dir);
    return static_cast<double>(events.size()) / seconds;
}

// Sends the events with at most WINDOW unanswered; returns the number of OK true answers.
// A relay that stops answering for 10 s ends the run instead of hanging it.
size_t publish_all(int port, const std::vector<bench_event_t>& events) {
    ws_client_t c;
    if (!c.connect(port)) return 0;
    size_t sent = 0, answered = 0, accepted = 0;
    while (answered < events.size()) {
        while (sent < events.size() && sent - answered < WINDOW)
            if (!c.send_text(events[sent++].message)) break;
        const std::optional<std::string> message = c.read_message(10000);
        if (!message) break;
        if (message->find("\"OK\"") == std::string::npos) continue;
        ++answered;
        if (message->find("true") != std::string::npos) ++accepted;
    }
    return accepted;
}

// The relay's log goes to a pipe that a thread drains, as a terminal would take it: a log file
// on the database's file system would be flushed by every sync of the database.
struct relay_t {
    pid_t pid;
    std::thread drain;
};

relay_t start_relay(const std::string& dir, int port) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        const std::string port_text = std::to_string(port);
        execl(OSTREL_BINARY, OSTREL_BINARY, "-p", port_text.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Read up to the listening line, then leave the rest to the drain thread.
    std::string head;
    char buffer[4096];
    while (head.find("listening on") == std::string::npos) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            std::fprintf(stderr, "relay did not start:\n%s\n", head.c_str());
            std::abort();
        }
        head.append(buffer, static_cast<size_t>(got));
    }
    std::thread drain([fd = fds[0]] {
        char sink[65536];
        while (read(fd, sink, sizeof sink) > 0) {
        }
        close(fd);
    });
    return {pid, std::move(drain)};
}

void stop_relay(relay_t* relay) {
    kill(relay->pid, SIGINT);
    waitpid(relay->pid, nullptr, 0);
    relay->drain.join();
}

// Events acknowledged with OK true per second, the events split over connections.
double relay_rate(const std::vector<bench_event_t>& events, int connections) {
    const std::string dir = make_db_dir();
    const int port = find_free_port();
    relay_t relay = start_relay(dir, port);
    std::vector<std::vector<bench_event_t>> shares(static_cast<size_t>(connections));
    for (size_t i = 0; i < events.size(); ++i) shares[i % shares.size()].push_back(events[i]);
    std::atomic<size_t> accepted{0};
    const auto t0 = clock_type::now();
    std::vector<std::thread> threads;
    for (const auto& share : shares)
        threads.emplace_back([&, port] { accepted += publish_all(port, share); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    stop_relay(&relay);
    if (accepted != events.size())
        std::fprintf(stderr, "only %zu of %zu events accepted\n", accepted.load(), events.size());
    remove_dir(dir);
    return static_cast<double>(accepted) / seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<double> bare, one, eight, one_ratio, eight_ratio;
    // Each run measures the three back to back, so that the ratios of one run share the state
    // of the disk; the figures are the medians of the runs' ratios.
    for (int run = 0; run < runs; ++run) {
        const std::vector<bench_event_t> events = make_events(count, run);
        bare.push_back(bare_insert_rate(events));
        one.push_back(relay_rate(events, 1));
        eight.push_back(relay_rate(events, 8));
        one_ratio.push_back(one.back() / bare.back());
        eight_ratio.push_back(eight.back() / bare.back());
        std::printf(
            "run %d: bare %.0f/s, 1 connection %.0f/s (%.2fx), 8 connections %.0f/s "
            "(%.2fx)\n",
            run, bare.back(), one.back(), one_ratio.back(), eight.back(), eight_ratio.back());
    }
    std::printf("median of %d runs of %zu events:\n", runs, count);
    std::printf("  durable autocommit inserts: %.0f rows/s\n", median(bare));
    std::printf("  relay, 1 connection:  %.0f OK true/s, %.2fx the bare rate (target >= 2)\n",
                median(one), median(one_ratio));
    std::printf("  relay, 8 connections: %.0f OK true/s, %.2fx the bare rate (target >= 4)\n",
                median(eight), median(eight_ratio));
    return 0;
}
