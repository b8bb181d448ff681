// Streamed stored answers through the real relay: a 22 MB answer (5000 events of 4 KB) to a
// reading client, in events per second, with the relay's peak memory; ten such answers at once
// on ten connections; and another client's OK latency while a REQ of five filters of 5000 rows
// streams.
//
//   bench_stream
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "bench_relay.h"
#include "free_port.h"
#include "ws_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int EVENTS = 5000;
constexpr int CONTENT_BYTES = 4096;

using bench::bench_relay_t;
using bench::percentile;

// A relay on a fresh database holding EVENTS events of CONTENT_BYTES (as the stored rows). Ends
// the run when it does not start: every figure here needs it.
bench_relay_t start_relay() {
    bench_relay_t relay = bench::relay_in(bench::make_relay_dir("stream"));
    const std::string db = relay.dir + "/db/ostrel.db";
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(EVENTS - 1) +
        ") INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
        "SELECT printf('%064d', i), printf('%064d', i % 100), 1600000000 + i, 1, 'regular', "
        "substr(replace(hex(zeroblob(" +
        std::to_string(CONTENT_BYTES) + ")), '0', 'c'), 1, " + std::to_string(CONTENT_BYTES) +
        "), printf('%0128d', i), '[[\"t\", \"bench\"]]' FROM n;";
    std::system(("sqlite3 '" + db + "' \"" + fill + "\"").c_str());
    // The 22 MB just written go to disk now: otherwise the relay's first sync (its first commit
    // on a new WAL) may wait for the file system to write them out, and the answer with it.
    std::system("sync");
    if (!bench::start_relay(&relay, find_free_port())) std::exit(1);
    return relay;
}

void stop_relay(bench_relay_t& relay) {
    bench::stop_relay(&relay);
    bench::remove_dir(relay.dir);
}

// Reads one answer to its EOSE; the number of EVENT messages, -1 on a failure.
long read_answer(ws_client_t& client, const std::string& sub_id) {
    const std::string eose = "[\"EOSE\", \"" + sub_id + "\"]";
    long events = 0;
    for (;;) {
        const auto message = client.read_message(30000);
        if (!message) return -1;
        if (*message == eose) return events;
        ++events;
    }
}

void large_answers(int clients) {
    bench_relay_t relay = start_relay();
    std::vector<ws_client_t> readers(static_cast<size_t>(clients));
    for (auto& r : readers) r.connect(relay.port);
    const std::string request = "[\"REQ\",\"big\",{\"limit\":5000}]";
    const auto start = clock_type::now();
    std::vector<std::thread> threads;
    std::vector<long> counts(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            readers[static_cast<size_t>(i)].send_text(request);
            counts[static_cast<size_t>(i)] = read_answer(readers[static_cast<size_t>(i)], "big");
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    long total = 0;
    for (long c : counts) total += c;
    std::printf(
        "%2d answer(s) of %d events of 4 KB: %ld events in %.2f s, %.0f events/s; "
        "relay peak RSS %.1f MiB\n",
        clients, EVENTS, total, seconds, static_cast<double>(total) / seconds,
        static_cast<double>(bench::status_kib(relay.pid, "VmHWM:")) / 1024.0);
    stop_relay(relay);
}

// OK latency of a publisher, one event at a time, while a 5 x 5000-row answer streams to a
// reading client.
void ok_latency_during_stream() {
    bench_relay_t relay = start_relay();
    const std::vector<bench::bench_event_t> events = bench::make_events(400, 7);
    ws_client_t reader, publisher;
    reader.connect(relay.port);
    publisher.connect(relay.port);
    std::vector<double> quiet, busy;
    auto publish = [&](size_t from, size_t to, std::vector<double>* out) {
        for (size_t i = from; i < to; ++i) {
            const auto t0 = clock_type::now();
            publisher.send_text(events[i].message);
            publisher.read_message(10000);
            out->push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        }
    };
    publish(0, 200, &quiet);
    std::string request = "[\"REQ\",\"five\"";
    for (int i = 0; i < 5; ++i) request += ",{\"limit\":5000}";
    request += "]";
    reader.send_text(request);
    long streamed = 0;
    std::thread read_thread([&] { streamed = read_answer(reader, "five"); });
    publish(200, 400, &busy);
    read_thread.join();
    std::printf(
        "OK latency alone: p50 %.2f ms, p99 %.2f ms; while %ld events stream: p50 %.2f "
        "ms, p99 %.2f ms (target p99 <= 20 ms)\n",
        percentile(quiet, 0.5), percentile(quiet, 0.99), streamed, percentile(busy, 0.5),
        percentile(busy, 0.99));
    stop_relay(relay);
}

}  // namespace

int main() {
    large_answers(1);
    large_answers(10);
    ok_latency_during_stream();
    return 0;
}
