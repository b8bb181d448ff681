// Relay process figures: start-up to listening, shut-down after SIGINT, and the resident memory
// that 1000 idle WebSocket connections add. Drives the real binary over loopback.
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

#include "free_port.h"
#include "ws_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long rss_kib(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

pid_t spawn_relay(const std::string& dir, int port) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int out = open("relay.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    const std::string port_text = std::to_string(port);
    execl(OSTREL_BINARY, OSTREL_BINARY, "-p", port_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

bool wait_for(const std::string& path, const std::string& text, double timeout_s) {
    const auto until = clock_type::now() + std::chrono::duration<double>(timeout_s);
    while (clock_type::now() < until) {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::system(("mkdir -p '" + dir + "/db' && sqlite3 '" + dir + "/db/ostrel.db' < '" +
                 OSTREL_SOURCE_DIR + "/db/schema.sql' > /dev/null")
                    .c_str());
    const std::string log = dir + "/relay.out";

    std::vector<double> startup_ms, shutdown_ms;
    for (int run = 0; run < 5; ++run) {
        const int port = find_free_port();
        unlink(log.c_str());
        const auto t0 = clock_type::now();
        const pid_t pid = spawn_relay(dir, port);
        if (!wait_for(log, "listening on", 10)) return 1;
        const auto t1 = clock_type::now();
        kill(pid, SIGINT);
        waitpid(pid, nullptr, 0);
        const auto t2 = clock_type::now();
        startup_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        shutdown_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::printf("start-up to listening: median %.1f ms over 5 runs\n", median(startup_ms));
    std::printf("shut-down after SIGINT: median %.1f ms over 5 runs\n", median(shutdown_ms));

    const int port = find_free_port();
    unlink(log.c_str());
    const pid_t pid = spawn_relay(dir, port);
    if (!wait_for(log, "listening on", 10)) return 1;
    // Warm the relay with a few connections first, so one-time allocations are not counted.
    {
        std::vector<ws_client_t> warm(10);
        for (auto& client : warm) client.connect(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = rss_kib(pid);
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
    const long after = rss_kib(pid);
    std::printf(
        "RSS: %ld KiB before, %ld KiB with %zu idle connections: %.2f KiB per connection "
        "(target at most 16)\n",
        before, after, open, open == 0 ? 0.0 : static_cast<double>(after - before) / open);
    clients.clear();
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
