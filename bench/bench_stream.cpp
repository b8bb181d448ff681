// Streamed stored answers through the real relay: a 22 MB answer (5000 events of 4 KB) to a
// reading client, in events per second, with the relay's peak memory; ten such answers at once
// on ten connections; and another client's OK latency while a REQ of five filters of 5000 rows
// streams.
//
//   bench_stream
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "free_port.h"
#include "ws_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int EVENTS = 5000;
constexpr int CONTENT_BYTES = 4096;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A line of /proc/<pid>/status in KiB (VmHWM: the peak resident memory, VmRSS: now).
long status_kib(pid_t pid, const char* key) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

struct relay_t {
    std::string dir;
    pid_t pid = -1;
    int port = 0;
};

// A relay on a fresh database holding EVENTS events of CONTENT_BYTES (as the stored rows).
relay_t start_relay() {
    char pattern[] = "/tmp/ostrel-bench-stream-XXXXXX";
    relay_t relay{mkdtemp(pattern)};
    const std::string db = relay.dir + "/db/ostrel.db";
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(EVENTS - 1) +
        ") INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
        "SELECT printf('%064d', i), printf('%064d', i % 100), 1600000000 + i, 1, 'regular', "
        "substr(replace(hex(zeroblob(" +
        std::to_string(CONTENT_BYTES) + ")), '0', 'c'), 1, " + std::to_string(CONTENT_BYTES) +
        "), printf('%0128d', i), '[[\"t\", \"bench\"]]' FROM n;";
    std::system(("mkdir -p '" + relay.dir + "/db' && sqlite3 '" + db + "' < '" + OSTREL_SOURCE_DIR +
                 "/db/schema.sql' > /dev/null && sqlite3 '" + db + "' \"" + fill + "\"")
                    .c_str());
    // The 22 MB just written go to disk now: otherwise the relay's first sync (its first commit
    // on a new WAL) may wait for the file system to write them out, and the answer with it.
    std::system("sync");
    relay.port = find_free_port();
    relay.pid = fork();
    if (relay.pid == 0) {
        if (chdir(relay.dir.c_str()) != 0) _exit(127);
        const int out = open("relay.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        const std::string port = std::to_string(relay.port);
        execl(OSTREL_BINARY, OSTREL_BINARY, "-p", port.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 5000; ++i) {
        if (read_file(relay.dir + "/relay.out").find("listening") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return relay;
}

void stop_relay(relay_t& relay) {
    kill(relay.pid, SIGINT);
    waitpid(relay.pid, nullptr, 0);
    std::system(("rm -rf '" + relay.dir + "'").c_str());
}

// Reads one answer to its EOSE; the number of EVENT messages, -1 on a failure.
long read_answer(ws_client_t& client, const std::string& sub_id) {
    const std::string eose = "[\"EOSE\", \"" + sub_id + "\"]";
    long events = 0;
    for (;;) {
        const auto message = client.read_message(30000);
        if (!message) return -1;
        if (*message == eose) return events;
        ++events;
    }
}

void large_answers(int clients) {
    relay_t relay = start_relay();
    std::vector<ws_client_t> readers(static_cast<size_t>(clients));
    for (auto& r : readers) r.connect(relay.port);
    const std::string request = "[\"REQ\",\"big\",{\"limit\":5000}]";
    const auto start = clock_type::now();
    std::vector<std::thread> threads;
    std::vector<long> counts(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            readers[static_cast<size_t>(i)].send_text(request);
            counts[static_cast<size_t>(i)] = read_answer(readers[static_cast<size_t>(i)], "big");
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    long total = 0;
    for (long c : counts) total += c;
    std::printf(
        "%2d answer(s) of %d events of 4 KB: %ld events in %.2f s, %.0f events/s; "
        "relay peak RSS %.1f MiB\n",
        clients, EVENTS, total, seconds, static_cast<double>(total) / seconds,
        static_cast<double>(status_kib(relay.pid, "VmHWM:")) / 1024.0);
    stop_relay(relay);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// OK latency of a publisher, one event at a time, while a 5 x 5000-row answer streams to a
// reading client.
void ok_latency_during_stream() {
    relay_t relay = start_relay();
    const std::vector<bench::bench_event_t> events = bench::make_events(400, 7);
    ws_client_t reader, publisher;
    reader.connect(relay.port);
    publisher.connect(relay.port);
    std::vector<double> quiet, busy;
    auto publish = [&](size_t from, size_t to, std::vector<double>* out) {
        for (size_t i = from; i < to; ++i) {
            const auto t0 = clock_type::now();
            publisher.send_text(events[i].message);
            publisher.read_message(10000);
            out->push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        }
    };
    publish(0, 200, &quiet);
    std::string request = "[\"REQ\",\"five\"";
    for (int i = 0; i < 5; ++i) request += ",{\"limit\":5000}";
    request += "]";
    reader.send_text(request);
    long streamed = 0;
    std::thread read_thread([&] { streamed = read_answer(reader, "five"); });
    publish(200, 400, &busy);
    read_thread.join();
    std::printf(
        "OK latency alone: p50 %.2f ms, p99 %.2f ms; while %ld events stream: p50 %.2f "
        "ms, p99 %.2f ms (target p99 <= 20 ms)\n",
        percentile(quiet, 0.5), percentile(quiet, 0.99), streamed, percentile(busy, 0.5),
        percentile(busy, 0.99));
    stop_relay(relay);
}

}  // namespace

int main() {
    large_answers(1);
    large_answers(10);
    ok_latency_during_stream();
    return 0;
}
