// The relay's process entry: command line, signal handlers, start-up and shut-down order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database.h"
#include "event_rules.h"
#include "nostr_common.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "relay_settings.h"
#include "server_state.h"
#include "subscription_log.h"
#include "verify_pool.h"
#include "websocket_server.h"

namespace {

void print_usage(const char* program_name) {
    std::printf("Usage: %s [OPTIONS]\n", program_name);
    std::printf("\n");
    std::printf("Ostrel Server\n");
    std::printf("\n");
    std::printf("Options:\n");
    std::printf("  -p, --port PORT    Listen port (default: %d)\n", DEFAULT_PORT);
    std::printf(
        "  --verify-threads N Threads that check events' signatures, 0 to %d; with 0 the\n"
        "                     service thread checks them (default: one less than the\n"
        "                     usable cores, at most %d)\n",
        MAX_VERIFY_THREADS, MAX_VERIFY_THREADS_DEFAULT);
    std::fputs(setting_options_help(), stdout);
    std::printf("  -h, --help         Show this help message\n");
    std::printf("\n");
    std::fflush(stdout);
}

// Only clears the run flag: the service loop notices it and shuts down in order.
void signal_handler(int) { g_server_running = 0; }

constexpr int PARSE_CONTINUE = -1;

// What the command line sets.
struct options_t {
    int port;
    int verify_threads;
};

// Reads the number after option argv[*i] into *value when it lies in [low, high]: 0, or 1 with
// an ERROR line. strtol rules: leading blanks and a sign allowed; it stops at the first
// non-digit, unless whole asks for nothing but the number (a port has always been read so).
int read_number(int argc, char** argv, int* i, long low, long high, bool whole, const char* missing,
                const char* invalid, int* value) {
    if (*i + 1 >= argc) {
        log_error(missing);
        return 1;
    }
    const char* text = argv[++*i];
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (number < low || number > high || (whole && (end == text || *end != '\0'))) {
        log_error(invalid);
        return 1;
    }
    *value = static_cast<int>(number);
    return 0;
}

// Reads the arguments left to right; the first one that ends the process decides.
// Returns PARSE_CONTINUE with *options set, or the exit status.
int parse_command_line(int argc, char** argv, options_t* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            print_usage(argv[0]);
            return 0;
        }
        if (std::strcmp(arg, "-p") == 0 || std::strcmp(arg, "--port") == 0) {
            if (read_number(argc, argv, &i, 1, 65535, false, "Port argument requires a value",
                            "Invalid port number", &options->port) != 0)
                return 1;
            continue;
        }
        if (std::strcmp(arg, "--verify-threads") == 0) {
            if (read_number(argc, argv, &i, 0, MAX_VERIFY_THREADS, true,
                            "Verify threads argument requires a value",
                            "Invalid number of verify threads", &options->verify_threads) != 0)
                return 1;
            continue;
        }
        if (apply_setting_option(arg, &g_relay_settings)) continue;
        log_error("Unknown argument");
        print_usage(argv[0]);
        return 1;
    }
    return PARSE_CONTINUE;
}

// A run that was killed leaves its subscriptions' "created" rows open; they end now. Said only
// when there were some, so that a clean start-up prints its usual lines.
void close_audit_rows_left_open() {
    const int left_open = close_subscriptions_left_open();
    if (left_open <= 0) return;
    log_formatted(log_info, LOG_LINE_SIZE, "Closed %d subscription%s left open by an earlier run",
                  left_open, left_open == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
    options_t options = {DEFAULT_PORT, default_verify_threads()};
    const int status = parse_command_line(argc, argv, &options);
    if (status != PARSE_CONTINUE) return status;

    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
    std::printf("\033[34m\033[1m=== Ostrel Server ===\033[0m\n");
    std::fflush(stdout);

    if (init_database() != 0) {
        log_error("Failed to initialize database");
        return 1;
    }
    close_audit_rows_left_open();
    if (start_event_rules() != 0) {
        close_database();
        return 1;
    }
    if (nostr_init() != NOSTR_SUCCESS) {
        log_error("Failed to initialize nostr library");
        close_database();
        return 1;
    }
    log_info("Starting relay server...");
    const int result = start_websocket_relay(options.port, options.verify_threads);
    nostr_cleanup();
    close_database();
    if (result == 0) {
        log_success("Server shutdown complete");
    } else {
        log_error("Server shutdown with errors");
    }
    return result;
}
