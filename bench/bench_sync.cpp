// Reconciling two relays of 100,000 events that differ by 1% (1,000 events only on each side)
// over NIP-77, against downloading everything with REQ: bytes each way, round trips, time and
// the serving relay's CPU (from /proc). Runs the reconciliation alone in this process, then
// `ostrel sync` down, a paged REQ of the whole set, and last `ostrel sync` both ways.
//
//   bench_sync [events per side, default 100000]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_events.h"
#include "bench_relay.h"
#include "free_port.h"
#include "handles.h"
#include "negentropy/negentropy.h"
#include "tools/sync_client.h"

namespace {

using bench::bench_relay_t;
using bench::cpu_seconds;
using bench::remove_dir;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A copy of a prepared directory, so that every run starts from the same two sets.
std::string copy_dir(const std::string& from) {
    const std::string dir = bench::make_relay_dir("sync");
    if (std::system(("cp '" + from + "/db/ostrel.db' '" + dir + "/db/ostrel.db'").c_str()) != 0)
        std::abort();
    return dir;
}

// Stores the events whose index keep() accepts straight into the file, in one transaction (the
// tag rows are left out: nothing here selects by tag).
template <typename Keep>
void store_rows(const std::string& dir, const std::vector<bench::bench_event_t>& events,
                Keep keep) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/db/ostrel.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, "
                       "sig, tags) VALUES (?, ?, ?, ?, 'regular', ?, ?, ?)",
                       -1, &stmt, nullptr);
    for (size_t i = 0; i < events.size(); ++i) {
        if (!keep(i)) continue;
        const bench::bench_event_t& e = events[i];
        sqlite3_bind_text(stmt, 1, e.id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, e.pubkey.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, e.created_at);
        sqlite3_bind_int(stmt, 4, e.kind);
        sqlite3_bind_text(stmt, 5, e.content.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 6, e.sig.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 7, e.tags_text.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
}

// Runs the binary with args in dir; its standard output (the summary) into *out. The exit
// status.
int run_binary(const std::string& dir, const std::vector<std::string>& args, std::string* out,
               bool quiet_errors) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(fds[1], 1);
        if (quiet_errors) dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv = {const_cast<char*>(OSTREL_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(OSTREL_BINARY, argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out->append(buffer, got);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Starts the relay in dir, its log drained from a pipe; aborts when it does not start.
bench_relay_t start_relay(const std::string& dir) {
    bench_relay_t relay = bench::relay_in(dir, bench::relay_log_t::PIPE);
    if (!bench::start_relay(&relay, find_free_port())) std::abort();
    return relay;
}

struct figures_t {
    double seconds = 0, relay_cpu = 0;
    uint64_t sent = 0, received = 0;
    int round_trips = 0;
    size_t have = 0, need = 0, events = 0;
};

void print_figures(const char* name, const figures_t& f) {
    std::printf("%-38s %9.3f s  relay CPU %7.3f s  up %11llu B  down %11llu B  %5d round trips",
                name, f.seconds, f.relay_cpu, static_cast<unsigned long long>(f.sent),
                static_cast<unsigned long long>(f.received), f.round_trips);
    if (f.have + f.need > 0) std::printf("  have %zu need %zu", f.have, f.need);
    if (f.events > 0) std::printf("  events %zu", f.events);
    std::printf("\n");
    std::fflush(stdout);
}

std::string to_hex(const std::string& bytes) {
    std::string hex(bytes.size() * 2 + 1, '\0');
    nostr_bytes_to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       hex.data());
    hex.pop_back();
    return hex;
}

// The third element of a relay message ["NEG-MSG", sub, "<hex>"] as bytes; empty when it is
// another message.
std::string neg_payload(const std::string& message) {
    if (message.rfind("[\"NEG-MSG\"", 0) != 0) return "";
    const size_t close = message.rfind('"');
    const size_t open = message.rfind('"', close - 1);
    const std::string hex = message.substr(open + 1, close - open - 1);
    std::string bytes(hex.size() / 2, '\0');
    nostr_hex_to_bytes(hex.c_str(), reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    return bytes;
}

// The reconciliation alone, as `ostrel sync` runs it (same frame size limit), in this process.
figures_t reconcile_only(const std::vector<bench::bench_event_t>& events, int port,
                         pid_t relay_pid) {
    std::vector<neg_record_t> records;
    for (size_t i = 0; i < events.size(); ++i) {
        if (i % 101 == 1) continue;  // the local side's set, as stored
        neg_record_t r;
        r.created_at = static_cast<uint64_t>(events[i].created_at);
        nostr_hex_to_bytes(events[i].id.c_str(), r.id.data(), 32);
        records.push_back(r);
    }
    figures_t f;
    const double cpu0 = cpu_seconds(relay_pid);
    const auto t0 = clock_type::now();
    neg_sort_records(&records);
    const neg_initiator_t initiator = {&records, 50000};
    std::string error;
    sync_client_ptr client =
        sync_client_connect(("ws://127.0.0.1:" + std::to_string(port)).c_str(), 10000, &error);
    if (!client) std::abort();
    sync_client_send(client.get(),
                     "[\"NEG-OPEN\",\"b\",{},\"" + to_hex(neg_initiate(initiator)) + "\"]");
    std::vector<neg_id_t> have, need;
    for (;;) {
        std::string message;
        if (sync_client_receive(client.get(), 30000, &message, &error) != 1) std::abort();
        const std::string bytes = neg_payload(message);
        if (bytes.empty()) {
            std::fprintf(stderr, "unexpected: %s\n", message.substr(0, 200).c_str());
            std::abort();
        }
        ++f.round_trips;
        std::string next;
        if (neg_reconcile(initiator, bytes, &next, &have, &need, &error) != 0) std::abort();
        if (next.empty()) break;
        sync_client_send(client.get(), "[\"NEG-MSG\",\"b\",\"" + to_hex(next) + "\"]");
    }
    f.seconds = seconds_since(t0);
    f.relay_cpu = cpu_seconds(relay_pid) - cpu0;
    f.sent = sync_client_bytes_sent(client.get());
    f.received = sync_client_bytes_received(client.get());
    f.have = have.size();
    f.need = need.size();
    return f;
}

// `ostrel sync` itself against a fresh copy of the local side; figures from its summary. With
// through_local, a relay serves that copy and stores the fetched events (--local).
figures_t run_tool(const std::string& local_template, int port, pid_t relay_pid,
                   const char* direction, bool through_local = false) {
    const std::string dir = copy_dir(local_template);
    std::vector<std::string> args = {"sync",        "ws://127.0.0.1:" + std::to_string(port),
                                     "--db",        "db/ostrel.db",
                                     "--direction", direction};
    bench_relay_t local_relay;
    if (through_local) {
        local_relay = start_relay(dir);
        args.push_back("--local");
        args.push_back("ws://127.0.0.1:" + std::to_string(local_relay.port));
    }
    figures_t f;
    std::string out;
    const double cpu0 = cpu_seconds(relay_pid);
    const auto t0 = clock_type::now();
    const int status = run_binary(dir, args, &out, false);
    f.seconds = seconds_since(t0);
    if (through_local) bench::stop_relay(&local_relay);
    f.relay_cpu = cpu_seconds(relay_pid) - cpu0;
    unsigned long long sent = 0, received = 0;
    size_t fetched = 0, uploaded = 0;
    if (status != 0 ||
        std::sscanf(out.c_str(),
                    "have %zu, need %zu, fetched %zu, sent %zu, %*[^(](%d rounds, %llu bytes "
                    "sent, %llu bytes received)",
                    &f.have, &f.need, &fetched, &uploaded, &f.round_trips, &sent, &received) != 7) {
        std::fprintf(stderr, "ostrel sync exited %d: %s\n", status, out.c_str());
        std::abort();
    }
    f.sent = sent;
    f.received = received;
    f.events = fetched + uploaded;
    remove_dir(dir);
    return f;
}

// Every stored event of the relay by REQ, pages of 5,000 newest first, each next page until
// the oldest time of the one before (every event here has a time of its own).
figures_t download_everything(int port, pid_t relay_pid) {
    figures_t f;
    const double cpu0 = cpu_seconds(relay_pid);
    const auto t0 = clock_type::now();
    std::string error;
    sync_client_ptr client =
        sync_client_connect(("ws://127.0.0.1:" + std::to_string(port)).c_str(), 10000, &error);
    if (!client) std::abort();
    long long until = -1;
    for (;;) {
        const std::string bound = until < 0 ? "" : ",\"until\":" + std::to_string(until - 1);
        sync_client_send(client.get(), "[\"REQ\",\"all\",{\"limit\":5000" + bound + "}]");
        ++f.round_trips;
        size_t page = 0;
        std::string message;
        while (sync_client_receive(client.get(), 30000, &message, &error) == 1) {
            if (message.rfind("[\"EOSE\"", 0) == 0) break;
            if (message.rfind("[\"EVENT\"", 0) != 0) continue;
            ++page;
            const size_t at = message.find("\"created_at\":");
            until = std::atoll(message.c_str() + at + 13);
        }
        sync_client_send(client.get(), "[\"CLOSE\",\"all\"]");
        f.events += page;
        if (page < 5000) break;
    }
    f.seconds = seconds_since(t0);
    f.relay_cpu = cpu_seconds(relay_pid) - cpu0;
    f.sent = sync_client_bytes_sent(client.get());
    f.received = sync_client_bytes_received(client.get());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t per_side = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    // per_side / 100 events on each side alone: of every 101 in time order, one is only local
    // (index 0 mod 101) and one only remote (1 mod 101).
    const size_t total = per_side + per_side / 100;
    std::printf("making %zu signed events...\n", total);
    std::fflush(stdout);
    const std::vector<bench::bench_event_t> events = bench::make_events(total, 7);
    const std::string local = bench::make_relay_dir("sync");
    const std::string remote = bench::make_relay_dir("sync");
    store_rows(local, events, [](size_t i) { return i % 101 != 1; });
    store_rows(remote, events, [](size_t i) { return i % 101 != 0; });
    bench_relay_t relay = start_relay(remote);
    std::printf("%zu events on each side, %zu on each side alone\n", per_side, per_side / 100);
    print_figures("reconciliation alone", reconcile_only(events, relay.port, relay.pid));
    print_figures("ostrel sync --direction down", run_tool(local, relay.port, relay.pid, "down"));
    print_figures("ostrel sync --direction down --local",
                  run_tool(local, relay.port, relay.pid, "down", true));
    print_figures("REQ everything (pages of 5,000)", download_everything(relay.port, relay.pid));
    // Last: it uploads the local side's share, which changes the remote set.
    print_figures("ostrel sync --direction both", run_tool(local, relay.port, relay.pid, "both"));
    bench::stop_relay(&relay);
    remove_dir(local);
    remove_dir(remote);
    return 0;
}
