// The relay's process entry: command line, signal handlers, start-up and shut-down order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config.h"
#include "events/event_rules.h"
#include "events/verify_pool.h"
#include "net/websocket_server.h"
#include "nostr_common.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "relay_settings.h"
#include "server_state.h"
#include "store/database.h"
#include "store/retention.h"
#include "subscriptions/subscription_log.h"
#include "tools/tool_backup.h"
#include "tools/tool_export.h"
#include "tools/tool_import.h"
#include "tools/tool_sync.h"

namespace {

void print_usage(const char* program_name) {
    std::printf("Usage: %s [OPTIONS]\n", program_name);
    std::printf("\n");
    std::printf("Ostrel Server\n");
    std::printf("\n");
    std::printf("Options:\n");
    std::printf("  --config PATH      Configuration file (default: %s if present)\n",
                DEFAULT_CONFIG_FILE);
    std::printf("  -p, --port PORT    Listen port (default: %d)\n", DEFAULT_PORT);
    std::printf("  --bind ADDRESS     Listen on this address only (default: every interface)\n");
    std::printf("  --db PATH          Database file (default: %s)\n", DATABASE_PATH);
    std::printf(
        "  --verify-threads N Threads that check events' signatures, 0 to %d; with 0 the\n"
        "                     service thread checks them (default: one less than the\n"
        "                     usable cores, at most %d)\n",
        MAX_VERIFY_THREADS, MAX_VERIFY_THREADS_DEFAULT);
    std::fputs(setting_options_help(), stdout);
    std::printf("  -h, --help         Show this help message\n");
    std::printf("\n");
    std::printf("Commands:\n");
    std::printf("  export [--db PATH] [--since T] [--until T] [--kinds LIST]\n");
    std::printf("                     Write the stored events as JSON Lines, oldest first\n");
    std::printf("  import [--config PATH] [--db PATH] FILE|-\n");
    std::printf(
        "                     Store the events of JSON Lines (standard input for -),\n"
        "                     checked as the relay checks them, duplicates skipped;\n"
        "                     exit status %d when every line was stored or a duplicate,\n"
        "                     %d for a bad option, an unreadable file or database or a\n"
        "                     failed write, %d when some lines were invalid\n",
        IMPORT_EXIT_OK, IMPORT_EXIT_FAILED, IMPORT_EXIT_INVALID_LINES);
    std::printf("  backup [--db PATH] DEST\n");
    std::printf("                     Copy the database to DEST while the relay runs\n");
    std::printf("  sync URL [--filter JSON] [--direction down|up|both] [--db PATH]\n");
    std::printf("       [--config PATH] [--local URL] [--timeout SECONDS]\n");
    std::printf("                     Reconcile with another relay (NIP-77), then fetch what\n");
    std::printf("                     is missing here (down, the default) and/or send what is\n");
    std::printf("                     missing there (up); exit 0 done, 1 bad option or local\n");
    std::printf("                     database, 2 the other relay failed or refused, 3 some\n");
    std::printf("                     needed events never came or could not be stored\n");
    std::printf("\n");
    std::fflush(stdout);
}

// Only clears the run flag: the service loop notices it and shuts down in order.
void signal_handler(int) { g_server_running = 0; }

constexpr int PARSE_CONTINUE = -1;

// What the command line sets; each given value overrides the configuration file's.
struct options_t {
    const char* config_path;  // null: DEFAULT_CONFIG_FILE if present
    int port;                 // 0: not given
    int verify_threads;       // -1: not given
    const char* bind_address;
    const char* database_path;
    std::vector<const char*> rule_options;  // applied after the file, in order
};

// Reads the text after option argv[*i] into *value: 0, or 1 with an ERROR line.
int read_text(int argc, char** argv, int* i, const char* missing, const char** value) {
    if (*i + 1 >= argc) {
        log_error(missing);
        return 1;
    }
    *value = argv[++*i];
    return 0;
}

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
        if (std::strcmp(arg, "--config") == 0 || std::strcmp(arg, "--bind") == 0 ||
            std::strcmp(arg, "--db") == 0) {
            const char** target = arg[2] == 'c'   ? &options->config_path
                                  : arg[2] == 'b' ? &options->bind_address
                                                  : &options->database_path;
            if (read_text(argc, argv, &i, "Option requires a value", target) != 0) return 1;
            continue;
        }
        relay_settings_t scratch = DEFAULT_RELAY_SETTINGS;
        if (apply_setting_option(arg, &scratch)) {
            options->rule_options.push_back(arg);
            continue;
        }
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

// The configuration file's values with the command line's over them: 0, or 1 when the file
// is faulty (its one ERROR line written).
int configure(const options_t& options, relay_config_t* config) {
    if (load_relay_config(options.config_path, config) != 0) return 1;
    if (options.port != 0) config->port = options.port;
    if (options.verify_threads >= 0) config->verify_threads = options.verify_threads;
    if (options.bind_address != nullptr) config->bind_address = options.bind_address;
    if (options.database_path != nullptr) config->database_path = options.database_path;
    for (const char* rule : options.rule_options) apply_setting_option(rule, &config->rules);
    apply_relay_config(*config);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "export") == 0) return run_export(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "backup") == 0) return run_backup(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "import") == 0) return run_import(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "sync") == 0) return run_sync(argc - 1, argv + 1);
    options_t options = {nullptr, 0, -1, nullptr, nullptr, {}};
    const int status = parse_command_line(argc, argv, &options);
    if (status != PARSE_CONTINUE) return status;
    relay_config_t config;
    if (configure(options, &config) != 0) return 1;

    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
    std::printf("\033[34m\033[1m=== Ostrel Server ===\033[0m\n");
    std::fflush(stdout);

    if (init_database(config.database_path.c_str(), config.database_cache_kib) != 0) {
        log_error("Failed to initialize database");
        return 1;
    }
    close_audit_rows_left_open();
    if (start_event_rules() != 0 || start_retention() != 0) {
        close_database();
        return 1;
    }
    if (nostr_init() != NOSTR_SUCCESS) {
        log_error("Failed to initialize nostr library");
        close_database();
        return 1;
    }
    log_info("Starting relay server...");
    const int result =
        start_websocket_relay(config.port, config.verify_threads, config.bind_address.c_str());
    nostr_cleanup();
    close_database();
    if (result == 0) {
        log_success("Server shutdown complete");
    } else {
        log_error("Server shutdown with errors");
    }
    return result;
}
