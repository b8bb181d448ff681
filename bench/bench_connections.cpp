// Relay process figures: start-up to listening, shut-down after SIGINT, and the resident memory
// that 1000 idle WebSocket connections add. Drives the real binary over loopback.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_relay.h"
#include "free_port.h"
#include "ws_client.h"

namespace {

using bench::bench_relay_t;
using clock_type = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
    bench_relay_t relay = bench::relay_in(bench::make_relay_dir("connections"));
    std::vector<double> startup_ms, shutdown_ms;
    for (int run = 0; run < 5; ++run) {
        const int port = find_free_port();
        const auto t0 = clock_type::now();
        if (!bench::start_relay(&relay, port)) return 1;
        const auto t1 = clock_type::now();
        bench::stop_relay(&relay);
        const auto t2 = clock_type::now();
        startup_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        shutdown_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::printf("start-up to listening: median %.1f ms over 5 runs\n", bench::median(startup_ms));
    std::printf("shut-down after SIGINT: median %.1f ms over 5 runs\n", bench::median(shutdown_ms));

    const int port = find_free_port();
    if (!bench::start_relay(&relay, port)) return 1;
    // Warm the relay with a few connections first, so one-time allocations are not counted.
    {
        std::vector<ws_client_t> warm(10);
        for (auto& client : warm) client.connect(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = bench::status_kib(relay.pid, "VmRSS:");
    // Each client completes its handshake and then stays idle.
    std::vector<ws_client_t> clients(static_cast<size_t>(connections));
    size_t open = 0;
    for (auto& client : clients) {
        if (!client.connect(port)) {
            std::printf("connection %zu failed\n", open);
            break;
        }
        ++open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = bench::status_kib(relay.pid, "VmRSS:");
    std::printf(
        "RSS: %ld KiB before, %ld KiB with %zu idle connections: %.2f KiB per connection "
        "(target at most 16)\n",
        before, after, open, open == 0 ? 0.0 : static_cast<double>(after - before) / open);
    clients.clear();
    bench::stop_relay(&relay);
    bench::remove_dir(relay.dir);
    return 0;
}
