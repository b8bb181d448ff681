// The cost of the rate limiter on ingest: events acknowledged per second by the real relay over
// one connection with the rate limits off, and with them on at a budget no event reaches (so
// every event passes through its buckets and none is refused), as a ratio measured in the same
// run; with the relay's CPU per event. Then the limiter alone: one take from one address's
// bucket, and from buckets of 100,000 addresses, which churn the bounded table.
//
//   bench_rate_limit [events per run, default 3000] [runs, default 1]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/rate_limit.h"
#include "bench_events.h"
#include "free_port.h"
#include "relay_limits.h"
#include "ws_client.h"

namespace {

using bench::bench_event_t;
using clock_type = std::chrono::steady_clock;

constexpr int WINDOW = 32;  // events in flight

// Both address buckets on at a budget far above the run, and a connection cap.
constexpr const char* LIMITS_ON =
    "[rate_limits]\n"
    "events_per_minute = 1000000\nevent_burst = 1000000\n"
    "reqs_per_minute = 1000000\nreq_burst = 1000000\n"
    "max_connections_per_address = 100\nclose_multiple = 10\n";

std::string make_db_dir(const char* config) {
    char pattern[] = "/tmp/ostrel-bench-rate-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string command = "mkdir -p '" + dir + "/db' && sqlite3 '" + dir +
                                "/db/ostrel.db' < '" OSTREL_SOURCE_DIR
                                "/db/schema.sql' > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    std::ofstream(dir + "/ostrel.toml") << config;
    return dir;
}

struct relay_t {
    pid_t pid;
    std::thread drain;
};

// The relay in dir (which reads its ostrel.toml), its log drained by a thread.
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
        const char* args[] = {OSTREL_BINARY, "-p", port_text.c_str(), nullptr};
        execv(OSTREL_BINARY, const_cast<char* const*>(args));
        _exit(127);
    }
    close(fds[1]);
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

double relay_cpu_seconds(pid_t pid) {
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return 0;
    char text[1024];
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    const char* fields = std::strrchr(text, ')');
    unsigned long user = 0, system = 0;
    if (fields == nullptr ||
        std::sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &system) != 2)
        return 0;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t publish_all(ws_client_t& c, const std::vector<bench_event_t>& events) {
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

struct rate_t {
    double per_second;
    double cpu_us_per_event;
};

rate_t relay_rate(const std::vector<bench_event_t>& events, const char* config) {
    const std::string dir = make_db_dir(config);
    const int port = find_free_port();
    relay_t relay = start_relay(dir, port);
    ws_client_t client;
    if (!client.connect(port)) std::fprintf(stderr, "could not connect to the relay\n");
    const double cpu0 = relay_cpu_seconds(relay.pid);
    const auto t0 = clock_type::now();
    const size_t accepted = publish_all(client, events);
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = relay_cpu_seconds(relay.pid) - cpu0;
    client.close();
    kill(relay.pid, SIGINT);
    waitpid(relay.pid, nullptr, 0);
    relay.drain.join();
    std::system(("rm -rf '" + dir + "'").c_str());
    if (accepted != events.size())
        std::fprintf(stderr, "only %zu of %zu events accepted\n", accepted, events.size());
    const double count = static_cast<double>(events.size());
    return {static_cast<double>(accepted) / seconds, cpu * 1e6 / count};
}

// Nanoseconds per take over addresses distinct addresses in turn.
double take_ns(size_t addresses, size_t takes) {
    rate_limit_settings_t settings = default_rate_limit_settings();
    settings.address[RATE_EVENT] = {1000000, 1000000};
    static rate_limiter_t limiter;
    rate_limiter_reset(&limiter, settings, MAX_RATE_LIMIT_BUCKETS);
    std::vector<std::string> names;
    for (size_t i = 0; i < addresses; ++i)
        names.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                        "." + std::to_string(i % 256));
    size_t refused = 0;
    const auto t0 = clock_type::now();
    for (size_t i = 0; i < takes; ++i) {
        const rate_verdict_t v = rate_limit_take(&limiter, RATE_EVENT, names[i % addresses].c_str(),
                                                 nullptr, 0, static_cast<int64_t>(i));
        if (v != RATE_ALLOW) ++refused;
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (refused != 0) std::fprintf(stderr, "%zu takes refused\n", refused);
    return seconds * 1e9 / static_cast<double>(takes);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    std::vector<double> off, on, ratio, cpu_off, cpu_on;
    for (int run = 0; run < runs; ++run) {
        const std::vector<bench_event_t> events = bench::make_events(count, run);
        const rate_t a = relay_rate(events, "");
        const rate_t b = relay_rate(events, LIMITS_ON);
        off.push_back(a.per_second);
        on.push_back(b.per_second);
        ratio.push_back(b.per_second / a.per_second);
        cpu_off.push_back(a.cpu_us_per_event);
        cpu_on.push_back(b.cpu_us_per_event);
    }
    std::printf("median of %d run(s) of %zu events over 1 connection:\n", runs, count);
    std::printf("  rate limits off: %.0f OK true/s, %.0f us CPU per event\n", median(off),
                median(cpu_off));
    std::printf("  rate limits on:  %.0f OK true/s, %.0f us CPU per event\n", median(on),
                median(cpu_on));
    std::printf("  on / off: %.3fx the rate\n", median(ratio));
    std::printf(
        "limiter alone: %.0f ns a take from one address's bucket, %.0f ns over 100,000 "
        "addresses (table bounded at %zu)\n",
        take_ns(1, 1000000), take_ns(100000, 1000000), MAX_RATE_LIMIT_BUCKETS);
    return 0;
}
