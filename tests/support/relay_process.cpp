// The relay under test as a child process.
#include "relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "free_port.h"

namespace {

// Runs the relay binary as a child whose output goes to files, and learns its state by reading
// those files and waiting on its pid. prepare creates the directory and database, start spawns the
// child and polls for the listening line, and stop or the destructor ends and reaps it. A pid of
// -1 means that no child is held, and it is reset whenever a child has been reaped so that no
// stale number is signalled. run_relay_to_exit uses the same spawn but blocks until the child ends
// by itself.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t spawn(const std::string& dir, const std::vector<std::string>& args, const std::string& out,
            const std::string& err) {
    // Emptied before the fork: a caller that reads at once must not find a previous run's lines
    // (a restart would seem to be listening before it is).
    for (const std::string* path : {&out, &err}) {
        const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) close(fd);
    }
    const pid_t pid = fork();
    // The parent leaves here, with -1 if the fork failed; the child goes on below and never
    // returns.
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(127);
    // Under the sanitizers: libwebsockets' own leak on a failed start is not the relay's.
    setenv("LSAN_OPTIONS",
           "suppressions=" OSTREL_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0", 0);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(OSTREL_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OSTREL_BINARY, argv.data());
    _exit(127);
}

int wait_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

size_t count_occurrences(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    // Matches do not overlap: "aa" is found once in "aaa". needle must not be empty, or the search
    // would not advance.
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ostrel-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

bool apply_schema(const std::string& db_path) {
    // The command goes through the shell and needs the sqlite3 program; db_path must hold no
    // single quote, which would end the quoting.
    const std::string command =
        "sqlite3 '" + db_path + "' < '" OSTREL_SOURCE_DIR "/db/schema.sql' > /dev/null";
    return std::system(command.c_str()) == 0;
}

int run_relay_to_exit(const std::string& dir, const std::vector<std::string>& args,
                      std::string* output, std::string* errors) {
    const std::string out = dir + "/run.out", err = dir + "/run.err";
    const pid_t pid = spawn(dir, args, out, err);
    // The files are read only after the exit, when the output is complete. This wait has no time
    // limit.
    const int status = wait_status(pid);
    if (output != nullptr) *output = read_file(out);
    if (errors != nullptr) *errors = read_file(err);
    return status;
}

relay_process::~relay_process() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        // Reaped before the directory is removed, so the relay is no longer writing there.
        wait_status(pid);
    }
    if (!dir.empty() && std::getenv("OSTREL_KEEP_TEST_DIRS") == nullptr) {
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

bool relay_process::prepare(bool with_db) {
    // A directory that is already set is kept, so a caller may choose its own or fill it before
    // start.
    if (dir.empty()) dir = make_temp_dir();
    if (dir.empty()) return false;
    out_path = dir + "/relay.out";
    err_path = dir + "/relay.err";
    if (!with_db) return true;
    mkdir((dir + "/db").c_str(), 0755);
    return apply_schema(db_path());
}

bool relay_process::start(const std::vector<std::string>& extra_args) {
    if (dir.empty() && !prepare()) return false;
    // Another process can take the port between find_free_port and the relay's bind, so each
    // attempt picks a new one. With extra_args the arguments are fixed: there is one attempt, and
    // port is left as the caller set it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::string> args = extra_args;
        if (args.empty()) {
            port = find_free_port();
            args = {"-p", std::to_string(port)};
            args.insert(args.end(), options.begin(), options.end());
        }
        pid = spawn(dir, args, out_path, err_path);
        for (int waited = 0; waited < 10000; waited += 10) {
            const std::string out = output();
            if (out.find("listening on") != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {  // exited: port taken, retry
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still set only when the child did not exit by itself: it missed the listening line for
        // the whole wait and is killed before the next attempt.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (!extra_args.empty()) return false;
    }
    return false;
}

int relay_process::stop(int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    // Waits without a limit, so a relay that ignores sig blocks the caller.
    const int status = wait_status(pid);
    pid = -1;
    return status;
}

std::string relay_process::output() const { return read_file(out_path); }
std::string relay_process::errors() const { return read_file(err_path); }

bool relay_process::wait_for_output(const std::string& text, int timeout_ms, size_t count) const {
    for (int waited = 0;; waited += 10) {
        // Looked at before the time check, so a timeout_ms of 0 still tests once. The whole file
        // is counted anew each time, so count includes lines printed before the call.
        if (count_occurrences(output(), text) >= count) return true;
        if (waited >= timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
