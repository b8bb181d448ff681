// The relay started by fork and exec with the launch's wrapper, binary and limits.
#include "relay_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "free_port.h"

namespace {

// Forks a child that enters the relay's directory, sets its limits, points the standard streams at
// files and becomes the wrapper or the binary. The parent meanwhile polls the output file for the
// listening line. A child that fails before or at exec leaves through _exit, so it never runs on
// into the test's own code.
[[noreturn]] void exec_child(const relay_process& relay, const relay_launch_t& launch) {
    if (chdir(relay.dir.c_str()) != 0) _exit(127);
    if (launch.open_files_soft != 0) {
        const rlimit limit = {launch.open_files_soft, launch.open_files_hard};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    setenv("LSAN_OPTIONS",
           "suppressions=" OSTREL_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0", 0);
    const int out_fd = open(relay.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(relay.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    const std::string binary = launch.binary.empty() ? OSTREL_BINARY : launch.binary;
    const std::string port = std::to_string(relay.port);
    std::vector<const char*> argv;
    for (const auto& w : launch.wrapper) argv.push_back(w.c_str());
    argv.push_back(binary.c_str());
    argv.push_back("-p");
    argv.push_back(port.c_str());
    argv.push_back(nullptr);
    // execvp searches PATH, so a wrapper can be given by bare name. The pointers in argv borrow
    // from launch, binary and port, which all live until the exec.
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
}

}  // namespace

bool launch_relay(relay_process& relay, const relay_launch_t& launch) {
    if (relay.dir.empty() && !relay.prepare()) return false;
    relay.port = find_free_port();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) exec_child(relay, launch);
    relay.pid = pid;
    for (int waited = 0; waited < launch.startup_timeout_ms; waited += 10) {
        if (relay.output().find("listening on") != std::string::npos) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            // The child is already reaped; clearing pid keeps the destructor from signalling a
            // number that may belong to another process.
            relay.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On a time-out the child may still run; relay.pid stays set so that stop or the destructor
    // can end it.
    return false;
}
