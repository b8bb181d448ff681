// The cost of the rate limiter on ingest: events acknowledged per second by the real relay over
// one connection with the rate limits off, and with them on at a budget no event reaches (so
// every event passes through its buckets and none is refused), as a ratio measured in the same
// run; with the relay's CPU per event. Then the limiter alone: one take from one address's
// bucket, and from buckets of 100,000 addresses, which churn the bounded table.
//
//   bench_rate_limit [events per run, default 3000] [runs, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "access/rate_limit.h"
#include "bench_events.h"
#include "bench_relay.h"
#include "free_port.h"
#include "relay_limits.h"
#include "ws_client.h"

namespace {

using bench::bench_event_t;
using bench::median;
using clock_type = std::chrono::steady_clock;

// Both address buckets on at a budget far above the run, and a connection cap.
constexpr const char* LIMITS_ON =
    "[rate_limits]\n"
    "events_per_minute = 1000000\nevent_burst = 1000000\n"
    "reqs_per_minute = 1000000\nreq_burst = 1000000\n"
    "max_connections_per_address = 100\nclose_multiple = 10\n";

struct rate_t {
    double per_second;
    double cpu_us_per_event;
};

// Events acknowledged with OK true per second over one connection, and the relay's CPU per
// event, from a relay started with config as its ostrel.toml (its log drained from a pipe).
rate_t relay_rate(const std::vector<bench_event_t>& events, const char* config) {
    bench::bench_relay_t relay =
        bench::relay_in(bench::make_relay_dir("rate"), bench::relay_log_t::PIPE);
    std::ofstream(relay.dir + "/ostrel.toml") << config;
    if (!bench::start_relay(&relay, find_free_port())) std::abort();
    ws_client_t client;
    if (!client.connect(relay.port)) std::fprintf(stderr, "could not connect to the relay\n");
    const double cpu0 = bench::cpu_seconds(relay.pid);
    const auto t0 = clock_type::now();
    const size_t accepted = bench::publish_all(client, events);
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = bench::cpu_seconds(relay.pid) - cpu0;
    client.close();
    bench::stop_relay(&relay);
    bench::remove_dir(relay.dir);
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
