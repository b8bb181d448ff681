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
#include "events/event_serialize.h"
#include "free_port.h"
#include "handles.h"
#include "store/database.h"
#include "store/event_tags.h"
#include "store/statement_cache.h"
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

// The floor: one event at a time, its row and its tag rows written as the relay writes them and
// committed and synced on their own, the insert statement prepared for each row, as the relay
// stored every event until it committed once per service pass.
double bare_insert_rate(const std::vector<bench_event_t>& events) {
    const std::string dir = make_db_dir();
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

// Sends the events with at most WINDOW unanswered; returns the number of OK true answers.
// A relay that stops answering for 10 s ends the run instead of hanging it.
size_t publish_all(ws_client_t& c, const std::vector<bench_event_t>& events) {
    if (c.fd < 0) return 0;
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

// threads < 0: the relay's default number of verification threads; option, when given, one
// more argument (an event rule).
relay_t start_relay(const std::string& dir, int port, int threads, const char* option = nullptr) {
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
        const std::string threads_text = std::to_string(threads);
        const char* args[7] = {OSTREL_BINARY, "-p", port_text.c_str()};
        int n = 3;
        if (threads >= 0) {
            args[n++] = "--verify-threads";
            args[n++] = threads_text.c_str();
        }
        if (option != nullptr) args[n++] = option;
        args[n] = nullptr;
        execv(OSTREL_BINARY, const_cast<char* const*>(args));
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

// The CPU time the relay process has used so far, user and system, in seconds; with thread,
// that of its main thread alone, the service thread.
double relay_cpu_seconds(pid_t pid, bool thread = false) {
    const std::string path = "/proc/" + std::to_string(pid) +
                             (thread ? "/task/" + std::to_string(pid) + "/stat" : "/stat");
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    char text[1024];
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // The fields after the command name, which is in parentheses and may hold spaces.
    const char* fields = std::strrchr(text, ')');
    unsigned long user = 0, system = 0;
    if (fields == nullptr ||
        std::sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &system) != 2)
        return 0;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void stop_relay(relay_t* relay) {
    kill(relay->pid, SIGINT);
    waitpid(relay->pid, nullptr, 0);
    relay->drain.join();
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
    const std::string dir = make_db_dir();
    const int port = find_free_port();
    relay_t relay = start_relay(dir, port, verify_threads, option);
    std::vector<std::vector<bench_event_t>> shares(static_cast<size_t>(connections));
    for (size_t i = 0; i < events.size(); ++i) shares[i % shares.size()].push_back(events[i]);
    std::vector<ws_client_t> clients(shares.size());
    for (auto& c : clients)
        if (!c.connect(port)) std::fprintf(stderr, "could not connect to the relay\n");
    std::atomic<size_t> accepted{0};
    const double cpu0 = relay_cpu_seconds(relay.pid);
    const double service0 = relay_cpu_seconds(relay.pid, true);
    const auto t0 = clock_type::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < shares.size(); ++i)
        threads.emplace_back([&, i] { accepted += publish_all(clients[i], shares[i]); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = relay_cpu_seconds(relay.pid) - cpu0;
    const double service = relay_cpu_seconds(relay.pid, true) - service0;
    stop_relay(&relay);
    if (accepted != events.size())
        std::fprintf(stderr, "only %zu of %zu events accepted\n", accepted.load(), events.size());
    remove_dir(dir);
    const double count = static_cast<double>(events.size());
    return {static_cast<double>(accepted) / seconds, cpu * 1e6 / count, service * 1e6 / count};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
