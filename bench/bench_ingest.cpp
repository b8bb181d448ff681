// Ingest throughput: events acknowledged with OK true per second by the real relay over 1 and
// over 8 connections, against the bare rate of durable autocommit inserts of the same rows into
// the same schema (WAL), measured in the same run. Every bare insert syncs; the relay commits
// the events of a service pass together, so its figure of merit is relay rate / bare rate.
//
//   bench_ingest [events per run, default 1500] [runs, default 5]
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_serialize.h"
#include "free_port.h"
#include "handles.h"
#include "ws_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int WINDOW = 32;  // events in flight per connection

// One event as sent, and the row the relay stores for it.
struct bench_event_t {
    std::string message;  // ["EVENT", {...}]
    std::string id, pubkey, content, sig, tags_text;
    int64_t created_at;
    int32_t kind;
};

std::string hex(const unsigned char* bytes, size_t count) {
    std::string out(count * 2, '\0');
    nostr_bytes_to_hex(bytes, count, out.data());
    return out;
}

// Distinct kind-1 notes of about 300 bytes with three tags, signed by one of a few keys.
std::vector<bench_event_t> make_events(size_t count, int salt) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
    std::vector<bench_event_t> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        unsigned char seckey[32] = {0};
        seckey[30] = static_cast<unsigned char>(salt + 1);
        seckey[31] = static_cast<unsigned char>(i % 16 + 1);
        secp256k1_keypair keypair;
        secp256k1_xonly_pubkey xonly;
        unsigned char pub[32], id[32], sig[64];
        if (secp256k1_keypair_create(ctx, &keypair, seckey) != 1 ||
            secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) != 1)
            std::abort();
        secp256k1_xonly_pubkey_serialize(ctx, pub, &xonly);
        bench_event_t e;
        e.pubkey = hex(pub, 32);
        e.created_at = 1700000000 + static_cast<int64_t>(i);
        e.kind = 1;
        e.content = "Benchmark note " + std::to_string(salt) + "/" + std::to_string(i) +
                    ": a line of ordinary text, long enough to look like a short post on a "
                    "relay, with a \"quote\" and a second line.\nThat is all for now, thanks "
                    "for reading this far down the note.";
        json_ptr tags(cJSON_Parse(("[[\"e\",\"" + std::string(64, 'a') + "\"],[\"p\",\"" +
                                   e.pubkey + "\"],[\"t\",\"bench\"]]")
                                      .c_str()));
        event_serialization_t text{};
        serialize_event_for_id(e.pubkey.c_str(), e.created_at, e.kind, tags.get(),
                               e.content.c_str(), EVENT_ESCAPE_NIP01, &text);
        nostr_sha256(reinterpret_cast<const unsigned char*>(text.text.get()), text.length, id);
        if (secp256k1_schnorrsig_sign32(ctx, sig, id, &keypair, nullptr) != 1) std::abort();
        e.id = hex(id, 32);
        e.sig = hex(sig, 64);
        json_text_ptr tags_text(cJSON_Print(tags.get()));
        e.tags_text = tags_text.get();

        json_ptr event(cJSON_CreateObject());
        cJSON_AddStringToObject(event.get(), "id", e.id.c_str());
        cJSON_AddStringToObject(event.get(), "pubkey", e.pubkey.c_str());
        cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(e.created_at));
        cJSON_AddNumberToObject(event.get(), "kind", e.kind);
        cJSON_AddItemToObject(event.get(), "tags", tags.release());
        cJSON_AddStringToObject(event.get(), "content", e.content.c_str());
        cJSON_AddStringToObject(event.get(), "sig", e.sig.c_str());
        json_text_ptr printed(cJSON_PrintUnformatted(event.get()));
        e.message = std::string("[\"EVENT\",") + printed.get() + "]";
        events.push_back(std::move(e));
    }
    secp256k1_context_destroy(ctx);
    return events;
}

// A fresh directory with db/ostrel.db made from the schema.
std::string make_db_dir() {
    char pattern[] = "/tmp/ostrel-bench-ingest-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string command = "mkdir -p '" + dir + "/db' && sqlite3 '" + dir +
                                "/db/ostrel.db' < '" OSTREL_SOURCE_DIR
                                "/db/schema.sql' > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    return dir;
}

void remove_dir(const std::string& dir) { std::system(("rm -rf '" + dir + "'").c_str()); }

// The floor: the relay's insert statement, prepared, bound and stepped per row, autocommit.
double bare_insert_rate(const std::vector<bench_event_t>& events) {
    const std::string dir = make_db_dir();
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/db/ostrel.db").c_str(), &db) != SQLITE_OK) std::abort();
    const char* sql =
        "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    const auto t0 = clock_type::now();
    for (const auto& e : events) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, e.id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, e.pubkey.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, e.created_at);
        sqlite3_bind_int(stmt, 4, e.kind);
        sqlite3_bind_text(stmt, 5, "regular", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 6, e.content.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 7, e.sig.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 8, e.tags_text.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
        sqlite3_finalize(stmt);
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    sqlite3_close(db);
    remove_dir(dir);
    return static_cast<double>(events.size()) / seconds;
}

// Sends the events with at most WINDOW unanswered; returns the number of OK true answers.
// A relay that stops answering for 10 s ends the run instead of hanging it.
size_t publish_all(int port, const std::vector<bench_event_t>& events) {
    ws_client_t c;
    if (!c.connect(port)) return 0;
    size_t sent = 0, answered = 0, accepted = 0;
    while (answered < events.size()) {
        while (sent < events.size() && sent - answered < WINDOW)
            if (!c.send_text(events[sent++].message)) break;
        const std::optional<std::string> message = c.read_message(10000);
        if (!message) break;
        if (message->find("\"OK\"") == std::string::npos) continue;
        ++answered;
        if (message->find("true") != std::string::npos) ++accepted;
    }
    return accepted;
}

// The relay's log goes to a pipe that a thread drains, as a terminal would take it: a log file
// on the database's file system would be flushed by every sync of the database.
struct relay_t {
    pid_t pid;
    std::thread drain;
};

relay_t start_relay(const std::string& dir, int port) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        const std::string port_text = std::to_string(port);
        execl(OSTREL_BINARY, OSTREL_BINARY, "-p", port_text.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Read up to the listening line, then leave the rest to the drain thread.
    std::string head;
    char buffer[4096];
    while (head.find("listening on") == std::string::npos) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            std::fprintf(stderr, "relay did not start:\n%s\n", head.c_str());
            std::abort();
        }
        head.append(buffer, static_cast<size_t>(got));
    }
    std::thread drain([fd = fds[0]] {
        char sink[65536];
        while (read(fd, sink, sizeof sink) > 0) {
        }
        close(fd);
    });
    return {pid, std::move(drain)};
}

void stop_relay(relay_t* relay) {
    kill(relay->pid, SIGINT);
    waitpid(relay->pid, nullptr, 0);
    relay->drain.join();
}

// Events acknowledged with OK true per second, the events split over connections.
double relay_rate(const std::vector<bench_event_t>& events, int connections) {
    const std::string dir = make_db_dir();
    const int port = find_free_port();
    relay_t relay = start_relay(dir, port);
    std::vector<std::vector<bench_event_t>> shares(static_cast<size_t>(connections));
    for (size_t i = 0; i < events.size(); ++i) shares[i % shares.size()].push_back(events[i]);
    std::atomic<size_t> accepted{0};
    const auto t0 = clock_type::now();
    std::vector<std::thread> threads;
    for (const auto& share : shares)
        threads.emplace_back([&, port] { accepted += publish_all(port, share); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    stop_relay(&relay);
    if (accepted != events.size())
        std::fprintf(stderr, "only %zu of %zu events accepted\n", accepted.load(), events.size());
    remove_dir(dir);
    return static_cast<double>(accepted) / seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<double> bare, one, eight, one_ratio, eight_ratio;
    // Each run measures the three back to back, so that the ratios of one run share the state
    // of the disk; the figures are the medians of the runs' ratios.
    for (int run = 0; run < runs; ++run) {
        const std::vector<bench_event_t> events = make_events(count, run);
        bare.push_back(bare_insert_rate(events));
        one.push_back(relay_rate(events, 1));
        eight.push_back(relay_rate(events, 8));
        one_ratio.push_back(one.back() / bare.back());
        eight_ratio.push_back(eight.back() / bare.back());
        std::printf(
            "run %d: bare %.0f/s, 1 connection %.0f/s (%.2fx), 8 connections %.0f/s "
            "(%.2fx)\n",
            run, bare.back(), one.back(), one_ratio.back(), eight.back(), eight_ratio.back());
    }
    std::printf("median of %d runs of %zu events:\n", runs, count);
    std::printf("  durable autocommit inserts: %.0f rows/s\n", median(bare));
    std::printf("  relay, 1 connection:  %.0f OK true/s, %.2fx the bare rate (target >= 2)\n",
                median(one), median(one_ratio));
    std::printf("  relay, 8 connections: %.0f OK true/s, %.2fx the bare rate (target >= 4)\n",
                median(eight), median(eight_ratio));
    return 0;
}
