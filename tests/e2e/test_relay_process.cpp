// The relay process: command line, start-up and shut-down lines, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "free_port.h"
#include "relay_process.h"

namespace {

// Runs the server binary as a child process and compares what it prints and the status it exits
// with against fixed texts. Some tests hand a table of argument lists to run_relay_to_exit, which
// waits for a process that ends by itself; the others start a relay, stop it with a signal and
// then read its collected output. The constants below hold the expected text, colour escapes
// included, so a changed message in the server needs the same change here. Their order matters:
// STARTUP_LINES is built from BANNER during static initialisation, so BANNER has to be defined
// above it.
const std::string BANNER = "\033[34m\033[1m=== Ostrel Server ===\033[0m\n";
const std::string USAGE_TAIL =
    " [OPTIONS]\n\nOstrel Server\n\nOptions:\n"
    "  --config PATH      Configuration file (default: ostrel.toml if present)\n"
    "  -p, --port PORT    Listen port (default: 8888)\n"
    "  --bind ADDRESS     Listen on this address only (default: every interface)\n"
    "  --db PATH          Database file (default: db/ostrel.db)\n"
    "  --verify-threads N Threads that check events' signatures, 0 to 64; with 0 the\n"
    "                     service thread checks them (default: one less than the\n"
    "                     usable cores, at most 8)\n"
    "  --replaceable      Keep one version of each replaceable (0, 3, 10000-19999) and\n"
    "                     addressable (30000-39999) event; prunes older versions at start-up\n"
    "  --ephemeral        Send events of kinds 20000-29999 live only, never store them\n"
    "  --deletion         Honour deletion requests (kind 5) by id and by address\n"
    "  --expiration       Refuse, hide and prune events whose expiration tag has passed\n"
    "  --no-count         Drop COUNT messages instead of answering them\n"
    "  -h, --help         Show this help message\n\n"
    "Commands:\n"
    "  export [--db PATH] [--since T] [--until T] [--kinds LIST]\n"
    "                     Write the stored events as JSON Lines, oldest first\n"
    "  import [--config PATH] [--db PATH] FILE|-\n"
    "                     Store the events of JSON Lines (standard input for -),\n"
    "                     checked as the relay checks them, duplicates skipped;\n"
    "                     exit status 0 when every line was stored or a duplicate,\n"
    "                     1 for a bad option, an unreadable file or database or a\n"
    "                     failed write, 2 when some lines were invalid\n"
    "  backup [--db PATH] DEST\n"
    "                     Copy the database to DEST while the relay runs\n"
    "  sync URL [--filter JSON] [--direction down|up|both] [--db PATH]\n"
    "       [--config PATH] [--local URL] [--timeout SECONDS]\n"
    "                     Reconcile with another relay (NIP-77), then fetch what\n"
    "                     is missing here (down, the default) and/or send what is\n"
    "                     missing there (up); exit 0 done, 1 bad option or local\n"
    "                     database, 2 the other relay failed or refused, 3 some\n"
    "                     needed events never came or could not be stored\n\n";
// The prefix is compared byte for byte, with the colour reset before the space.
const std::string ERR = "\033[31m[ERROR]\033[0m ";
const std::string THREADS_INVALID = "Invalid number of verify threads\n";

// The usage text names the program by the path it was started with, so the expected text is put
// together from OSTREL_BINARY.
std::string usage() { return std::string("Usage: ") + OSTREL_BINARY + USAGE_TAIL; }

struct command_line_case_t {
    const char* name;
    std::vector<std::string> args;
    int status;
    // A plain function pointer, which the captureless lambdas in the table convert to; the text is
    // built when the test asks for it.
    std::string (*expected)();
};

// The rows fix that arguments are read from left to right and that the first one to settle the
// outcome ends the run: "-x -h" fails while "-h --config nowhere.toml" prints the help and exits
// with 0. An option that takes a value consumes the next word whatever it looks like, so "-p -h"
// is a bad port and not a call for help. The usage text follows an unknown argument but not a bad
// or absent value. Numbers are tried just outside their range, such as 0 and 65536 for a port and
// -1 and 65 for threads.
const command_line_case_t COMMAND_LINE_CASES[] = {
    {"help", {"-h"}, 0, [] { return usage(); }},
    {"long help", {"--help"}, 0, [] { return usage(); }},
    {"help after a port", {"-p", "9000", "-h"}, 0, [] { return usage(); }},
    {"unknown before help", {"-x", "-h"}, 1, [] { return ERR + "Unknown argument\n" + usage(); }},
    {"port without value", {"-p"}, 1, [] { return ERR + "Port argument requires a value\n"; }},
    {"long port without value",
     {"--port"},
     1,
     [] { return ERR + "Port argument requires a value\n"; }},
    {"port 0", {"-p", "0"}, 1, [] { return ERR + "Invalid port number\n"; }},
    {"port 65536", {"-p", "65536"}, 1, [] { return ERR + "Invalid port number\n"; }},
    {"negative port", {"-p", "-5"}, 1, [] { return ERR + "Invalid port number\n"; }},
    {"port not a number", {"-p", "abc"}, 1, [] { return ERR + "Invalid port number\n"; }},
    {"help taken as the port value", {"-p", "-h"}, 1, [] { return ERR + "Invalid port number\n"; }},
    {"equals form", {"--port=80"}, 1, [] { return ERR + "Unknown argument\n" + usage(); }},
    {"joined form", {"-p80"}, 1, [] { return ERR + "Unknown argument\n" + usage(); }},
    {"event rules before help",
     {"--replaceable", "--ephemeral", "--deletion", "--expiration", "--no-count", "-h"},
     0,
     [] { return usage(); }},
    {"event rule with a value",
     {"--replaceable=1"},
     1,
     [] { return ERR + "Unknown argument\n" + usage(); }},
    {"first error decides", {"-p", "0", "-x"}, 1, [] { return ERR + "Invalid port number\n"; }},
    {"verify threads without value",
     {"--verify-threads"},
     1,
     [] { return ERR + "Verify threads argument requires a value\n"; }},
    {"verify threads 65", {"--verify-threads", "65"}, 1, [] { return ERR + THREADS_INVALID; }},
    {"verify threads -1", {"--verify-threads", "-1"}, 1, [] { return ERR + THREADS_INVALID; }},
    // Unlike a port, a thread count must be the whole value: "abc" would read as 0 threads.
    {"verify threads not a number",
     {"--verify-threads", "abc"},
     1,
     [] { return ERR + THREADS_INVALID; }},
    {"verify threads with trailing text",
     {"--verify-threads", "4x"},
     1,
     [] { return ERR + THREADS_INVALID; }},
    {"verify threads empty", {"--verify-threads", ""}, 1, [] { return ERR + THREADS_INVALID; }},
    {"config without value", {"--config"}, 1, [] { return ERR + "Option requires a value\n"; }},
    {"bind without value", {"--bind"}, 1, [] { return ERR + "Option requires a value\n"; }},
    {"database without value", {"--db"}, 1, [] { return ERR + "Option requires a value\n"; }},
    {"help before a missing file", {"-h", "--config", "nowhere.toml"}, 0, [] { return usage(); }},
};

TEST(CommandLine, Cases) {
    relay_process relay;
    // One prepared directory serves the whole table, since no row gets as far as starting a
    // server.
    ASSERT_TRUE(relay.prepare());
    for (const auto& c : COMMAND_LINE_CASES) {
        SCOPED_TRACE(c.name);
        std::string out, err;
        EXPECT_EQ(run_relay_to_exit(relay.dir, c.args, &out, &err), c.status);
        // Exactly these lines: no banner, nothing started.
        EXPECT_EQ(out, c.expected());
    }
}

// A port is read up to its first non-digit, so a value such as "8123abc" listens on 8123. In the
// second case port 1 must pass the range check, but it is never bound because the later option
// replaces it.
TEST(CommandLine, PortLimitsAndTrailingTextAreAccepted) {
    struct port_case_t {
        const char* name;
        std::vector<std::string> args;
        int port;
    };
    // Both cases use this one port, so the relay of the first has to be gone before the second
    // starts; the stop at the end of the loop body sees to that.
    const int free_port = find_free_port();
    const port_case_t cases[] = {
        {"trailing letters", {"-p", std::to_string(free_port) + "abc"}, free_port},
        {"later port wins", {"-p", "1", "--port", std::to_string(free_port)}, free_port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay_process relay;
        ASSERT_TRUE(relay.start(c.args)) << relay.output() << relay.errors();
        // The port in the output shows which value the relay settled on, not merely that it came
        // up.
        EXPECT_NE(relay.output().find(":" + std::to_string(c.port)), std::string::npos);
        EXPECT_EQ(relay.stop(SIGINT), 0);
    }
}

// Compared as the beginning of the output, so lines printed after these do not disturb the test.
const std::string STARTUP_LINES =
    BANNER + "\033[32m[SUCCESS]\033[0m Database connection established\n" +
    "\033[34m[INFO]\033[0m Starting relay server...\n" +
    "\033[34m[INFO]\033[0m Starting libwebsockets-based Nostr relay server...\n";
// Compared as the very end of the output: the server closes its sockets before the database, and
// nothing may be printed after the last line.
const std::string SHUTDOWN_LINES =
    "\033[34m[INFO]\033[0m Received shutdown signal\n"
    "\033[34m[INFO]\033[0m Shutting down WebSocket server...\n"
    "\033[32m[SUCCESS]\033[0m WebSocket relay shut down cleanly\n"
    "\033[34m[INFO]\033[0m Database connection closed\n"
    "\033[32m[SUCCESS]\033[0m Server shutdown complete\n";

TEST(Process, SignalsStopInOrder) {
    // Each signal gets a fresh relay, because a stopped one has already printed its shutdown
    // lines.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        relay_process relay;
        ASSERT_TRUE(relay.start());
        EXPECT_EQ(relay.stop(sig), 0);
        const std::string out = relay.output();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(out.rfind(STARTUP_LINES, 0), 0u) << out;
        // Output shorter than the expected tail would make the unsigned subtraction below wrap
        // round and substr throw, so the test ends here instead.
        ASSERT_GE(out.size(), SHUTDOWN_LINES.size());
        EXPECT_EQ(out.substr(out.size() - SHUTDOWN_LINES.size()), SHUTDOWN_LINES) << out;
    }
}

// Equal signals that are still pending merge into one, so the relay may see fewer signals than
// were sent. The counts of exactly 1 hold either way: a repeated signal must neither cut the
// shutdown short nor start it again.
TEST(Process, TwoSigintsGiveOneOrderlyStop) {
    relay_process relay;
    ASSERT_TRUE(relay.start());
    kill(relay.pid, SIGINT);
    kill(relay.pid, SIGINT);
    EXPECT_EQ(relay.stop(SIGINT), 0);
    EXPECT_EQ(count_occurrences(relay.output(), "Received shutdown signal"), 1u);
    EXPECT_EQ(count_occurrences(relay.output(), "Server shutdown complete"), 1u);
}

// The second relay has a directory of its own, so the port is the one thing the two compete for. A
// parent sees only the low eight bits of an exit status, which is why 255 is also what -1 looks
// like.
TEST(Process, PortTakenExitsWith255) {
    relay_process first;
    ASSERT_TRUE(first.start());
    relay_process second;
    ASSERT_TRUE(second.prepare());
    std::string out, err;
    EXPECT_EQ(run_relay_to_exit(second.dir, {"-p", std::to_string(first.port)}, &out, &err), 255);
    EXPECT_NE(out.find(ERR + "Failed to create libwebsockets context\n"), std::string::npos);
    // Both lines are searched as one string, so the database must be closed directly before the
    // final error is printed.
    EXPECT_NE(out.find("\033[34m[INFO]\033[0m Database connection closed\n" + ERR +
                       "Server shutdown with errors\n"),
              std::string::npos)
        << out;
    // The library's own reason is expected on standard error, apart from the relay's messages on
    // standard output.
    EXPECT_NE(err.find("libwebsockets creation error: "), std::string::npos) << err;
    // The first relay must have survived the failed attempt and still stop normally.
    EXPECT_EQ(first.stop(), 0);
}

TEST(Process, MissingDbDirectoryExitsWith1) {
    relay_process relay;
    // With false the database directory is not created, so opening the database file fails.
    ASSERT_TRUE(relay.prepare(false));
    std::string out;
    // A free port keeps a port conflict, which ends with 255, from being mistaken for this
    // failure.
    EXPECT_EQ(run_relay_to_exit(relay.dir, {"-p", std::to_string(find_free_port())}, &out), 1);
    // The whole output is compared: the banner comes before the database is opened, and no
    // start-up line may follow the failure.
    EXPECT_EQ(out,
              BANNER + ERR + "Cannot open database\n" + ERR + "Failed to initialize database\n");
}

}  // namespace
