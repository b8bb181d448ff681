// The client side of the reliability scenarios, against a running relay on 127.0.0.1:
//   publish    N signed events over C connections; every id answered OK true goes to a file,
//              flushed at once, so that it survives the relay being killed
//   load       S subscribers with one topic each while P publishers send for T seconds; counts
//              every OK and every live delivery against what the topics make due
//   stall      a subscriber to everything that never reads while N events are published; a
//              second subscriber reads and counts
//   slowloris  K sockets send their handshake a byte a second; new clients are timed meanwhile
//   flood      N WebSocket connections opened at once and held
//   req        one REQ for the newest stored event; prints whether EOSE came
// Each prints its figures as "name: value" lines. With --relay-pid the relay's resident memory
// is sampled every second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nostr_common.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nostr_events.h"
#include "ws_client.h"

namespace {

using steady = std::chrono::steady_clock;

// Puts load on a relay on the loopback address and prints what came back as figures. main parses
// the options into one options_t, starts the nostr library and calls the run function of the
// chosen mode. The publishing modes share publish_windows, which takes events from one callback,
// hands each OK to another and counts into a publish_totals_t. The modes that count live
// deliveries open their counting subscribers up to EOSE and start the pool's reader thread before
// they publish, so that deliveries can be held against accepted events.
struct options_t {
    std::string mode;
    int port = 8888;
    int connections = 4;
    long events = 10000;
    int subscribers = 1000;
    int publishers = 8;
    int seconds = 30;
    int topics = 100;
    int window = 16;
    int content_bytes = 64;
    int relay_pid = 0;
    long first = 0;  // first sequence number of published events (publish)
    std::string acked_path = "acked.txt";
};

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// Reads the VmRSS line of the process's status file. strtol skips the blanks after the six
// characters of "VmRSS:" and stops at the unit, so "VmRSS:   51200 kB" gives 51200. The result is
// -1 when the file or the line is not there, for instance once the process has ended.
long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Samples the relay's resident memory once a second until stopped; prints the series.
struct memory_sampler_t {
    int pid = 0;
    std::atomic<bool> stop{false};
    std::vector<long> samples;
    std::thread thread;

    void start(int relay_pid) {
        pid = relay_pid;
        // Without --relay-pid the pid is 0: no thread starts, samples stays empty and finish
        // prints nothing.
        if (pid <= 0) return;
        thread = std::thread([this] {
            while (!stop) {
                samples.push_back(rss_kib(pid));
                // The second is slept in ten steps of 100 ms, so that finish does not have to wait
                // a whole second for the thread to see stop.
                for (int i = 0; i < 10 && !stop; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void finish() {
        stop = true;
        // samples has no lock. The thread must have ended before the vector is read below.
        if (thread.joinable()) thread.join();
        if (samples.empty()) return;
        std::printf("relay_rss_first_kib: %ld\nrelay_rss_peak_kib: %ld\nrelay_rss_last_kib: %ld\n",
                    samples.front(), *std::max_element(samples.begin(), samples.end()),
                    samples.back());
        std::printf("relay_rss_series_kib:");
        // Thins the series to about twenty values: 45 samples give a step of 2 and 23 values. The
        // lower bound of 1 keeps the step from being 0 with fewer than 20 samples, which would
        // never end the loop.
        for (size_t i = 0; i < samples.size(); i += std::max<size_t>(1, samples.size() / 20))
            std::printf(" %ld", samples[i]);
        std::printf("\n");
    }
};

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The id in an OK message ["OK", "<id>", true|false, "…"], and its flag.
bool parse_ok(const std::string& message, std::string* id, bool* accepted) {
    // The prefix has 8 characters and the id 64, so the closing quote is at index 72 and the flag
    // follows it. The blanks after the commas are part of the match; a message spaced differently
    // is not taken for an OK.
    if (!starts_with(message, "[\"OK\", \"") || message.size() < 8 + 64 + 3) return false;
    *id = message.substr(8, 64);
    *accepted = message.compare(8 + 64, 7, "\", true") == 0;
    return true;
}

// The subscription id of an EVENT message ["EVENT", "<sub>", {…}], "" for other messages.
std::string event_subscription(const std::string& message) {
    if (!starts_with(message, "[\"EVENT\", \"")) return "";
    // The prefix has 11 characters, so the id starts at index 11. For ["EVENT", "sub12", … the
    // closing quote is found at 16 and the id is the 5 characters between.
    const size_t end = message.find('"', 11);
    return end == std::string::npos ? "" : message.substr(11, end - 11);
}

struct publish_totals_t {
    // Atomic because the publisher threads of a run all add to the same totals.
    std::atomic<long> sent{0}, accepted{0}, refused{0}, unanswered{0};
};

// Publishes events (by seq) in windows, waiting for each window's OKs. on_ok gets every answer.
// Returns false when the connection broke.
template <typename next_event_fn, typename ok_fn>
bool publish_windows(ws_client_t& ws, int window, next_event_fn next_event, ok_fn on_ok,
                     publish_totals_t* totals) {
    for (;;) {
        // The ids sent in this window and not yet answered. The next window starts only when this
        // is empty, so a connection never has more than window events open.
        std::map<std::string, bool> waiting;
        for (int i = 0; i < window; ++i) {
            std::string id;
            const std::string event = next_event(&id);
            // An empty event means the source is finished, but the events already sent in this
            // window are still waited for. With 40 events and a window of 16 the windows hold 16,
            // 16 and 8; the fourth stays empty and ends the run with true.
            if (event.empty()) break;
            if (!ws.send_text("[\"EVENT\"," + event + "]")) return false;
            totals->sent += 1;
            waiting[id] = true;
        }
        if (waiting.empty()) return true;
        while (!waiting.empty()) {
            const auto message = ws.read_message(10000);
            if (!message) {
                // Without a further message, everything still open in this window counts as
                // unanswered.
                totals->unanswered += static_cast<long>(waiting.size());
                return false;
            }
            std::string id;
            bool accepted = false;
            // Other messages are passed over, and so is an OK for an id that is not waiting. Since
            // erase removes the id as it checks it, a repeated OK is not counted twice.
            if (!parse_ok(*message, &id, &accepted) || waiting.erase(id) == 0) continue;
            (accepted ? totals->accepted : totals->refused) += 1;
            on_ok(id, accepted);
        }
    }
}

std::string padded_content(const std::string& head, int bytes) {
    std::string content = head;
    // Only ever lengthens: "durable 42" has 10 characters and gets 54 dots to reach 64, while a
    // head already longer than bytes stays whole.
    if (static_cast<int>(content.size()) < bytes) content.append(bytes - content.size(), '.');
    return content;
}

int run_publish(const options_t& o) {
    // Opening for writing empties the file, so a second run needs another --acked path if the ids
    // of the first are still wanted.
    FILE* acked = std::fopen(o.acked_path.c_str(), "w");
    if (acked == nullptr) return 1;
    std::mutex acked_lock;
    publish_totals_t totals;
    const auto start = steady::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < o.connections; ++c) {
        // c is captured by value because the loop goes on changing it while the threads start. The
        // other captures are references, which stay valid because the threads are joined before
        // the function returns.
        threads.emplace_back([&, c] {
            const signer_t signer = make_signer(static_cast<uint32_t>(c));
            ws_client_t ws;
            if (!ws.connect(o.port)) return;
            // Each connection takes every connections-th number: with 4 connections and first 0,
            // connection 1 publishes 1, 5, 9 and so on. No number is used twice and the threads
            // need no shared counter.
            long seq = o.first + c;
            auto next = [&](std::string* id) -> std::string {
                if (seq >= o.first + o.events) return "";
                const std::string content =
                    padded_content("durable " + std::to_string(seq), o.content_bytes);
                // The sequence number is also added to the time, so each event of a run has a
                // created_at of its own.
                const std::string e =
                    make_event(signer, 1700000000 + seq, "durability", content, id);
                seq += o.connections;
                return e;
            };
            auto on_ok = [&](const std::string& id, bool accepted) {
                if (!accepted) return;
                // Keeps the write of an id and its flush together when several connections get
                // answers at the same moment.
                std::lock_guard<std::mutex> guard(acked_lock);
                std::fprintf(acked, "%s\n", id.c_str());
                std::fflush(acked);
            };
            publish_windows(ws, o.window, next, on_ok, &totals);
        });
    }
    // The threads write to acked, so all of them must have ended before it is closed.
    for (auto& t : threads) t.join();
    std::fclose(acked);
    const double elapsed = seconds_since(start);
    std::printf(
        "events_sent: %ld\nok_true: %ld\nok_false: %ld\nunanswered: %ld\nseconds: %.1f\n"
        "ok_true_per_second: %.0f\n",
        totals.sent.load(), totals.accepted.load(), totals.refused.load(), totals.unanswered.load(),
        elapsed, totals.accepted / elapsed);
    return 0;
}

// Reads every subscriber connection and counts the EVENT messages of its subscription.
struct subscriber_pool_t {
    std::vector<ws_client_t> clients;
    std::vector<long> delivered;
    std::atomic<long> total{0};
    std::atomic<long> closed{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    void start_reading() {
        // Call this only after the last client has been added: the counters and the poll list are
        // sized once, and index i stands for the same client in all of them.
        delivered.assign(clients.size(), 0);
        reader = std::thread([this] {
            std::vector<pollfd> fds(clients.size());
            std::vector<bool> open(clients.size(), true);
            for (size_t i = 0; i < clients.size(); ++i) fds[i] = {clients[i].fd, POLLIN, 0};
            while (!stop) {
                // The timeout of 100 ms lets the loop look at stop even when nothing arrives.
                if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || !open[i]) continue;
                    if (!clients[i].fill()) {
                        open[i] = false;
                        // poll ignores a negative descriptor. With the real one left in, a closed
                        // connection would be reported again and again and the loop would spin.
                        fds[i].fd = -1;
                        closed += 1;
                    }
                    // Runs until no message is left, as one read can bring several. It also runs
                    // after a failed fill, so that messages still held by the client are counted.
                    while (auto message = clients[i].take_message()) {
                        if (!event_subscription(*message).empty()) {
                            delivered[i] += 1;
                            total += 1;
                        }
                    }
                }
            }
        });
    }
    void finish() {
        stop = true;
        // delivered is written by the reader thread without a lock, so it may be read only after
        // this join.
        if (reader.joinable()) reader.join();
    }
};

// Connects n subscribers with REQs made by filter_of(i), each waited for up to its EOSE.
bool open_subscribers(subscriber_pool_t* pool, int port, int n,
                      std::string (*filter_of)(int, const options_t&), const options_t& o) {
    for (int i = 0; i < n; ++i) {
        ws_client_t ws;
        if (!ws.connect(port)) {
            std::fprintf(stderr, "subscriber %d could not connect\n", i);
            return false;
        }
        const std::string sub = "sub" + std::to_string(i);
        // The subscribers are opened one after another, each up to its EOSE, so all subscriptions
        // are in place when the caller starts to publish.
        ws.send_text("[\"REQ\",\"" + sub + "\"," + filter_of(i, o) + "]");
        for (;;) {
            const auto message = ws.read_message(10000);
            if (!message) return false;
            if (starts_with(*message, "[\"EOSE\"")) break;
        }
        // The connection moves into the pool, which keeps it open for the reader thread.
        pool->clients.push_back(std::move(ws));
    }
    return true;
}

// Topic names of one width, so that no topic name is a prefix of another.
std::string topic_name(int topic) {
    char name[16];
    // Five digits with leading zeros keep the width the same up to topic 99999: topic 42 becomes
    // load-00042.
    std::snprintf(name, sizeof name, "load-%05d", topic);
    return name;
}

std::string topic_filter(int i, const options_t& o) {
    // Subscribers are spread over the topics in turn: with 1000 subscribers and 100 topics,
    // subscribers 5, 105 and so on up to 905 share topic 5. The limit of 0 asks for no stored
    // events, so that only live deliveries are counted.
    return "{\"kinds\":[1],\"#t\":[\"" + topic_name(i % o.topics) + "\"],\"limit\":0}";
}

int run_load(const options_t& o) {
    subscriber_pool_t pool;
    const auto connect_start = steady::now();
    if (!open_subscribers(&pool, o.port, o.subscribers, topic_filter, o)) return 1;
    std::printf("subscribers: %d\nsubscribe_seconds: %.1f\n", o.subscribers,
                seconds_since(connect_start));
    // Reading has to start before publishing, or the deliveries would pile up in the connections
    // and the relay would be measured against clients that do not read.
    pool.start_reading();
    memory_sampler_t memory;
    memory.start(o.relay_pid);

    publish_totals_t totals;
    // Sized once for all topics and never grown, since atomics cannot be moved to a new place. The
    // publisher threads add to it without a lock.
    std::vector<std::atomic<long>> accepted_per_topic(o.topics);
    const auto start = steady::now();
    const auto until = start + std::chrono::seconds(o.seconds);
    std::vector<std::thread> threads;
    for (int p = 0; p < o.publishers; ++p) {
        threads.emplace_back([&, p] {
            const signer_t signer = make_signer(1000 + static_cast<uint32_t>(p));
            ws_client_t ws;
            if (!ws.connect(o.port)) return;
            long seq = 0;
            // An OK names only the event id, so this remembers the topic until the answer comes.
            // Each publisher has its own map and needs no lock for it.
            std::map<std::string, int> topic_of;
            auto next = [&](std::string* id) -> std::string {
                // The deadline is looked at before each event. Events sent before it are still
                // waited for by publish_windows, so publishing can take somewhat longer than the
                // seconds asked for.
                if (steady::now() >= until) return "";
                // Together the publishers go round the topics: with 8 publishers and 100 topics,
                // publisher 3 sends to 3, 11, 19 and so on.
                const int topic = static_cast<int>((seq * o.publishers + p) % o.topics);
                const std::string content = padded_content(
                    "load " + std::to_string(p) + " " + std::to_string(seq), o.content_bytes);
                const std::string e =
                    make_event(signer, 1700000000 + seq, topic_name(topic), content, id);
                topic_of[*id] = topic;
                ++seq;
                return e;
            };
            auto on_ok = [&](const std::string& id, bool accepted) {
                const auto it = topic_of.find(id);
                // Only accepted events make a delivery due; a refused one is forgotten without
                // being counted.
                if (accepted && it != topic_of.end()) accepted_per_topic[it->second] += 1;
                if (it != topic_of.end()) topic_of.erase(it);
            };
            publish_windows(ws, o.window, next, on_ok, &totals);
        });
    }
    // After this join the counts per topic are final, which the sum below depends on.
    for (auto& t : threads) t.join();
    const double elapsed = seconds_since(start);

    // Deliveries due: each accepted event of topic k to every subscriber of topic k.
    long expected = 0;
    std::vector<long> due(o.subscribers);
    for (int i = 0; i < o.subscribers; ++i) {
        // If topic 5 had 300 accepted events and ten subscribers, each of the ten is due 300 and
        // the topic adds 3000 to expected.
        due[i] = accepted_per_topic[i % o.topics];
        expected += due[i];
    }
    // No total can equal -1, so the first comparison never takes the deliveries for stalled.
    long last = -1;
    const auto settle = steady::now();
    while (pool.total < expected && seconds_since(settle) < 60) {
        // The full minute is waited only while deliveries still come in. After 10 seconds, a total
        // that did not change between two looks half a second apart ends the wait.
        if (pool.total == last && seconds_since(settle) > 10) break;
        last = pool.total;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Measured from the start of publishing, so the delivery rate covers the time the backlog took
    // to arrive as well.
    const double drained = seconds_since(start);
    // Stops the reader thread before its per-subscriber counts are compared below.
    pool.finish();
    memory.finish();
    long short_subscribers = 0;
    // A subscriber counts as wrong with too many deliveries as well as with too few, so losses at
    // one cannot be hidden by duplicates at another.
    for (int i = 0; i < o.subscribers; ++i) short_subscribers += pool.delivered[i] != due[i];
    std::printf(
        "publishers: %d\npublish_seconds: %.1f\nevents_sent: %ld\nok_true: %ld\n"
        "ok_false: %ld\nunanswered: %ld\nok_true_per_second: %.0f\n"
        "deliveries_due: %ld\ndeliveries_received: %ld\ndeliveries_per_second: %.0f\n"
        "subscribers_with_wrong_count: %ld\nsubscribers_closed: %ld\n",
        o.publishers, elapsed, totals.sent.load(), totals.accepted.load(), totals.refused.load(),
        totals.unanswered.load(), totals.accepted / elapsed, expected, pool.total.load(),
        pool.total / drained, short_subscribers, pool.closed.load());
    return 0;
}

// A filter without kinds or tags matches every event. The unused parameters are there to fit the
// function pointer that open_subscribers takes.
std::string everything_filter(int, const options_t&) { return "{\"limit\":0}"; }

int run_stall(const options_t& o) {
    // The stalled subscriber: a small receive buffer, subscribed to everything, never read.
    ws_client_t stalled;
    if (!stalled.connect(o.port)) return 1;
    const int small = 4096;
    // A small buffer on this side fills up soon, so the unread events become the relay's to hold.
    setsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The EOSE is not waited for, because nothing is ever read from this connection.
    stalled.send_text("[\"REQ\",\"stalled\",{\"limit\":0}]");
    subscriber_pool_t reader;
    // The second subscriber gets the same events and does read them. It shows whether the stalled
    // one holds up delivery to others.
    if (!open_subscribers(&reader, o.port, 1, everything_filter, o)) return 1;
    reader.start_reading();
    memory_sampler_t memory;
    memory.start(o.relay_pid);

    publish_totals_t totals;
    const signer_t signer = make_signer(7);
    ws_client_t ws;
    if (!ws.connect(o.port)) return 1;
    long seq = 0;
    const auto start = steady::now();
    auto next = [&](std::string* id) -> std::string {
        if (seq >= o.events) return "";
        const std::string content = padded_content("stall " + std::to_string(seq), o.content_bytes);
        // The content above and the time here use the same number; seq moves on only as the event
        // is made.
        return make_event(signer, 1700000000 + seq++, "stall", content, id);
    };
    publish_windows(
        ws, o.window, next, [](const std::string&, bool) {}, &totals);
    const double elapsed = seconds_since(start);
    const auto settle = steady::now();
    // Gives the reader up to 30 seconds to receive as many events as were accepted. When it gets
    // there sooner the wait ends.
    while (reader.total < totals.accepted && seconds_since(settle) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader.finish();
    memory.finish();

    // Whether the relay closed the stalled connection shows in its log (a WARNING line, then
    // the connection's close); its kernel then trickles the backlog through the small window.
    std::printf(
        "events_sent: %ld\nok_true: %ld\nok_false: %ld\nunanswered: %ld\n"
        "publish_seconds: %.1f\nok_true_per_second: %.0f\nreader_deliveries: %ld\n",
        totals.sent.load(), totals.accepted.load(), totals.refused.load(), totals.unanswered.load(),
        elapsed, totals.accepted / elapsed, reader.total.load());
    return 0;
}

int run_slowloris(const options_t& o) {
    // The padding header alone has 200 characters, so at a byte a second the request takes more
    // than three minutes to complete.
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "X-Slow: " +
        std::string(200, 's') + "\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<long> slow_connections{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < o.connections; ++i) {
        slow.emplace_back([&] {
            // Reconnects at once whenever the relay drops it, as an attacker would.
            while (!stop) {
                ws_client_t s;
                // The socket is opened by hand because the request has to go out one byte at a
                // time, while the probes below use the client's own connect.
                s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<uint16_t>(o.port));
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // A refused connection ends this thread; trying again without a pause would only
                // spin.
                if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
                slow_connections += 1;
                for (size_t b = 0; b < request.size() && !stop; ++b) {
                    // A failed send means that the relay has dropped the connection, and the outer
                    // loop then opens a new one. MSG_NOSIGNAL makes this an error return, where a
                    // SIGPIPE would end the whole program.
                    if (::send(s.fd, &request[b], 1, MSG_NOSIGNAL) != 1) break;
                    // The second between two bytes is slept in short steps, so that the threads
                    // end soon after stop is set.
                    for (int t = 0; t < 10 && !stop; ++t)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }
    // Gives the slow sockets a second to connect, so that the first probe already meets them.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> latencies;
    long failed = 0;
    const auto start = steady::now();
    while (seconds_since(start) < o.seconds) {
        const auto t0 = steady::now();
        ws_client_t probe;
        // The time runs from before the connect call until it returns. Failed probes are counted
        // apart and add no latency.
        if (probe.connect(o.port, 30000)) {
            latencies.push_back(seconds_since(t0));
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Has to come before the joins, since the slow threads otherwise keep sending and
    // reconnecting.
    stop = true;
    for (auto& t : slow) t.join();
    // Sorted so that the middle and last elements are the median and the maximum. With 4 probes
    // the median is element 2, the upper of the two in the middle.
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "slow_sockets: %d\nslow_connections_made: %ld\nprobes_ok: %zu\nprobes_failed: %ld\n",
        o.connections, slow_connections.load(), latencies.size(), failed);
    if (!latencies.empty())
        std::printf("probe_handshake_median_s: %.3f\nprobe_handshake_max_s: %.3f\n",
                    latencies[latencies.size() / 2], latencies.back());
    return 0;
}

// Every client connects and sends its upgrade request at once; the answers are gathered while
// the connections are held.
int run_flood(const options_t& o) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::vector<pollfd> fds;
    long refused = 0;
    for (int i = 0; i < o.connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(o.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
            // A socket that could not be created has no descriptor to close. That case, a failed
            // connect and a failed send all count as refused, and the loop goes on with the next
            // client.
            if (fd >= 0) ::close(fd);
            ++refused;
            continue;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    long upgraded = 0, closed = 0;
    const auto start = steady::now();
    // Runs for the whole time even when every answer is in, because the connections are meant to
    // be held open. The poll timeout of 200 ms keeps the clock being checked.
    while (seconds_since(start) < o.seconds) {
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (auto& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[1024];
            const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
            if (n > 0 &&
                std::string(buffer, static_cast<size_t>(n)).rfind("HTTP/1.1 101", 0) == 0) {
                // Status 101 is the answer that accepts a WebSocket upgrade.
                ++upgraded;
            } else if (n <= 0) {
                ++closed;
            }
            p.events = 0;  // one answer each is enough
        }
    }
    for (auto& p : fds) ::close(p.fd);
    std::printf(
        "connections_tried: %d\nconnections_refused: %ld\nconnections_upgraded: %ld\n"
        "connections_closed_by_relay: %ld\nconnections_waiting: %ld\n",
        o.connections, refused, upgraded, closed,
        static_cast<long>(fds.size()) - upgraded - closed);
    return 0;
}

int run_req(const options_t& o) {
    ws_client_t ws;
    bool eose = false;
    long events = 0;
    if (ws.connect(o.port) && ws.send_text("[\"REQ\",\"check\",{\"limit\":1}]")) {
        // Ends at the EOSE or when no further message comes; in the second case eose stays false.
        while (const auto message = ws.read_message(10000)) {
            if (starts_with(*message, "[\"EOSE\"")) {
                eose = true;
                break;
            }
            // Adds 1 for an EVENT message and 0 for anything else.
            events += !event_subscription(*message).empty();
        }
    }
    std::printf("req_eose: %s\nreq_events: %ld\n", eose ? "yes" : "no", events);
    // The exit status tells a calling script whether the relay answered to the end: 0 only after
    // an EOSE, even if no event was stored.
    return eose ? 0 : 1;
}

bool parse_options(int argc, char** argv, options_t* o) {
    if (argc < 2) return false;
    o->mode = argv[1];
    // Options are read as pairs of name and value after the mode. An unknown name fails the whole
    // parse, and main then prints the usage line.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port")
            o->port = std::atoi(value);
        else if (key == "--connections")
            o->connections = std::atoi(value);
        else if (key == "--events")
            o->events = std::atol(value);
        else if (key == "--subscribers")
            o->subscribers = std::atoi(value);
        else if (key == "--publishers")
            o->publishers = std::atoi(value);
        else if (key == "--seconds")
            o->seconds = std::atoi(value);
        else if (key == "--topics")
            o->topics = std::atoi(value);
        else if (key == "--window")
            o->window = std::atoi(value);
        else if (key == "--content-bytes")
            o->content_bytes = std::atoi(value);
        else if (key == "--relay-pid")
            o->relay_pid = std::atoi(value);
        else if (key == "--acked")
            o->acked_path = value;
        else if (key == "--first")
            o->first = std::atol(value);
        else
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    options_t o;
    if (!parse_options(argc, argv, &o)) {
        std::fprintf(stderr, "usage: %s publish|load|stall|slowloris|flood|req [--port P] ...\n",
                     argv[0]);
        return 2;
    }
    // Has to succeed before a mode runs, because make_signer needs the library to be started.
    if (nostr_init() != NOSTR_SUCCESS) return 1;
    // Stays 2 when the mode is none of those below, the same status as for options that do not
    // parse.
    int status = 2;
    if (o.mode == "publish") status = run_publish(o);
    if (o.mode == "load") status = run_load(o);
    if (o.mode == "stall") status = run_stall(o);
    if (o.mode == "slowloris") status = run_slowloris(o);
    if (o.mode == "flood") status = run_flood(o);
    if (o.mode == "req") status = run_req(o);
    // The run functions join their threads before they return normally, so no signing is under way
    // at this point.
    nostr_cleanup();
    return status;
}
