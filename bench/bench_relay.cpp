// Starting and stopping the real relay for the benchmarks, and what they read about it from
// /proc: one copy of the fork, the wait for the listening line and the shut-down, so that every
// benchmark drives the binary the same way.
#include "bench_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace bench {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* LISTENING_LINE = "listening on";
// A relay that has not said it listens by then will not; a start-up is well under a second.
constexpr int START_TIMEOUT_MS = 60000;
constexpr const char* LOG_FILE = "relay.out";

// A new directory /tmp/ostrel-bench-<name>-XXXXXX; aborts when none can be made.
std::string make_temp_dir(const char* name) {
    std::string pattern = std::string("/tmp/ostrel-bench-") + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// The relay's command line: -p port, then args.
std::vector<std::string> relay_command(int port, const std::vector<std::string>& args) {
    std::vector<std::string> command = {OSTREL_BINARY, "-p", std::to_string(port)};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// In the child: into dir, the log onto log_fd (opened here when -1, as dir's log file), exec
// the command. Only system calls, as the parent may have threads that held locks at the fork.
[[noreturn]] void exec_relay(const char* dir, int log_fd, char* const* argv) {
    if (chdir(dir) != 0) _exit(127);
    if (log_fd < 0) log_fd = open(LOG_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) _exit(127);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execv(OSTREL_BINARY, argv);
    _exit(127);
}

// True once the child has exited; it is left unreaped, for the caller's waitpid.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Polls the log file until it holds the listening line; false once the relay exited or after
// the time-out. The log so far through *log.
bool wait_in_file(const std::string& path, pid_t pid, std::string* log) {
    const auto until = clock_type::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (clock_type::now() < until) {
        const bool exited = has_exited(pid);
        *log = read_file(path);
        if (log->find(LISTENING_LINE) != std::string::npos) return true;
        if (exited) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Reads the pipe until the listening line has come; false at its end (the relay exited) or
// after the time-out. The log so far through *log.
bool wait_in_pipe(int fd, std::string* log) {
    const auto until = clock_type::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    char buffer[4096];
    while (log->find(LISTENING_LINE) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        log->append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// The rest of the log, read and dropped until the relay closes its end.
std::thread drain_pipe(int fd) {
    return std::thread([fd] {
        char sink[65536];
        while (read(fd, sink, sizeof sink) > 0) {
        }
        close(fd);
    });
}

}  // namespace

std::string make_relay_dir(const char* name) {
    const std::string dir = make_temp_dir(name);
    const std::string command = "mkdir -p '" + dir + "/db' && sqlite3 '" + dir +
                                "/db/ostrel.db' < '" OSTREL_SOURCE_DIR
                                "/db/schema.sql' > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    return dir;
}

std::string copy_relay_dir(const char* name, const std::string& db_file) {
    const std::string dir = make_temp_dir(name);
    const std::string command =
        "mkdir -p '" + dir + "/db' && cp '" + db_file + "' '" + dir + "/db/ostrel.db' && sync";
    if (std::system(command.c_str()) != 0) std::abort();
    return dir;
}

void remove_dir(const std::string& dir) { std::system(("rm -rf '" + dir + "'").c_str()); }

bench_relay_t relay_in(const std::string& dir, relay_log_t log) {
    bench_relay_t relay;
    relay.dir = dir;
    relay.log = log;
    return relay;
}

bool start_relay(bench_relay_t* relay, int port, const std::vector<std::string>& args) {
    relay->port = port;
    std::vector<std::string> command = relay_command(port, args);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    const std::string log_path = relay->dir + "/" + LOG_FILE;
    if (relay->log == relay_log_t::PIPE) {
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
    } else {
        // Not a previous run's line: the child truncates the file only once it runs.
        unlink(log_path.c_str());
    }
    const pid_t pid = fork();
    if (pid == 0) exec_relay(relay->dir.c_str(), fds[1], argv.data());
    if (fds[1] >= 0) close(fds[1]);
    std::string log;
    const bool listening =
        pid > 0 && (relay->log == relay_log_t::PIPE ? wait_in_pipe(fds[0], &log)
                                                    : wait_in_file(log_path, pid, &log));
    if (listening) {
        relay->pid = pid;
        if (relay->log == relay_log_t::PIPE) relay->drain = drain_pipe(fds[0]);
        return true;
    }
    std::fprintf(stderr, "the relay did not start:\n%s\n", log.c_str());
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (fds[0] >= 0) close(fds[0]);
    return false;
}

void stop_relay(bench_relay_t* relay) {
    if (relay->pid > 0) {
        kill(relay->pid, SIGINT);
        int status = 0;
        waitpid(relay->pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "the relay ended with status %d\n", status);
        relay->pid = -1;
    }
    if (relay->drain.joinable()) relay->drain.join();
}

double cpu_seconds(pid_t pid, bool main_thread) {
    const std::string path = "/proc/" + std::to_string(pid) +
                             (main_thread ? "/task/" + std::to_string(pid) + "/stat" : "/stat");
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

long status_kib(pid_t pid, const char* key) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(key);
    return at == std::string::npos
               ? -1
               : std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string data_set_path(const std::string& name) {
    return std::string(OSTREL_SOURCE_DIR) + "/build/bench-data/" + name;
}

bool ensure_data_set(const std::string& path, const std::string& seed_sql,
                     const std::string& what) {
    if (access(path.c_str(), R_OK) == 0) return true;
    const std::string partial = path + ".partial";
    std::system(
        ("mkdir -p '" OSTREL_SOURCE_DIR "/build/bench-data' && rm -f '" + partial + "'*").c_str());
    std::fprintf(stderr, "writing %s into %s\n", what.c_str(), path.c_str());
    if (std::system(
            ("sqlite3 '" + partial + "' < '" OSTREL_SOURCE_DIR "/db/schema.sql' > /dev/null")
                .c_str()) != 0)
        return false;
    sqlite3* db = nullptr;
    if (sqlite3_open(partial.c_str(), &db) != SQLITE_OK) return false;
    char* error = nullptr;
    const int rc = sqlite3_exec(db, seed_sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) std::fprintf(stderr, "seed failed: %s\n", error ? error : "?");
    sqlite3_free(error);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK && std::rename(partial.c_str(), path.c_str()) == 0;
}

size_t publish_all(ws_client_t& client, const std::vector<bench_event_t>& events) {
    if (client.fd < 0) return 0;
    size_t sent = 0, answered = 0, accepted = 0;
    while (answered < events.size()) {
        while (sent < events.size() && sent - answered < PUBLISH_WINDOW)
            if (!client.send_text(events[sent++].message)) break;
        const std::optional<std::string> message = client.read_message(10000);
        if (!message) break;
        if (message->find("\"OK\"") == std::string::npos) continue;
        ++answered;
        if (message->find("true") != std::string::npos) ++accepted;
    }
    return accepted;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench
