// Import throughput: `ostrel import` of 100,000 and 1,000,000 signed notes into an empty
// database, timed from the start of the child to its exit, with the child's peak resident set
// (getrusage of the child through wait4). The events are signed once on every core and cached as
// JSON Lines beside this program (build/bench/), so a second run measures the import only.
//
//   bench_import [events ...]      default: 100000 1000000
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "bench_relay.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The directory of this program, where the event files are cached.
std::string program_dir() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string exe(path, static_cast<size_t>(length));
    return exe.substr(0, exe.rfind('/'));
}

// count distinct signed notes as JSON Lines at path, made on every core (each thread signs with
// keys of its own salt, so no two threads make the same event).
void write_event_file(const std::string& path, size_t count) {
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64);
    std::vector<std::vector<bench::bench_event_t>> parts(threads);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        const size_t share = count / threads + (t < count % threads ? 1 : 0);
        workers.emplace_back(
            [&parts, t, share] { parts[t] = bench::make_events(share, static_cast<int>(t)); });
    }
    for (std::thread& worker : workers) worker.join();
    const std::string partial = path + ".part";
    {
        std::ofstream out(partial, std::ios::binary);
        for (const auto& part : parts) {
            // ["EVENT",{...}] without its first 9 bytes and its last one is the event.
            for (const auto& e : part) out << e.message.substr(9, e.message.size() - 10) << '\n';
        }
        if (!out) std::abort();
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) std::abort();
}

// The event file, made in a child process when not there yet: the events it holds in memory
// would otherwise stay in this process, and a forked import's peak RSS counts the pages it
// shared with its parent before exec.
void make_event_file(const std::string& path, size_t count) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        write_event_file(path, count);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
}

struct import_run_t {
    int status;
    double seconds;
    long peak_rss_kib;
};

// Runs `ostrel import` of file into dir's database, its output into dir.
import_run_t run_import(const std::string& dir, const std::string& file) {
    std::fflush(stdout);
    const clock_type::time_point began = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (!std::freopen("import.out", "w", stdout) || !std::freopen("import.err", "w", stderr))
            _exit(127);
        execl(OSTREL_BINARY, OSTREL_BINARY, "import", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(clock_type::now() - began).count();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seconds,
            usage.ru_maxrss};
}

std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (counts.empty()) counts = {100000, 1000000};
    std::printf("%12s %10s %12s %14s  %s\n", "events", "seconds", "events/s", "peak RSS MiB",
                "summary");
    for (const size_t count : counts) {
        const std::string file =
            program_dir() + "/import-events-" + std::to_string(count) + ".jsonl";
        make_event_file(file, count);
        const std::string dir = bench::make_relay_dir("import");
        const import_run_t run = run_import(dir, file);
        std::printf("%12zu %10.2f %12.0f %14.1f  %s\n", count, run.seconds,
                    static_cast<double>(count) / run.seconds,
                    static_cast<double>(run.peak_rss_kib) / 1024.0,
                    run.status == 0 ? read_first_line(dir + "/import.out").c_str()
                                    : ("exit status " + std::to_string(run.status)).c_str());
        std::fflush(stdout);
        bench::remove_dir(dir);
    }
    return 0;
}
