// Costly stored queries and merged answers against the real relay over WebSocket, at 200,000 and
// 1,000,000 stored events: each costly shape's REQ to its EOSE (or CLOSED), and another client's
// one-id REQ latency while that shape is sent again and again on a connection of its own, as a
// ratio to the same latency with nobody else busy; then a REQ of 3 and of 10 filters against
// one filter over the same rows. Every figure is the median of --rounds rounds (default 3).
//
//   bench_hostile [--rounds N] [--events N]...
//
// A data set is written once with SQL (each event tagged ["t","nostr"] and a random "p", 40 or
// 200 events per second of created_at) and kept under build/bench-data/; each run copies it.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_relay.h"
#include "free_port.h"
#include "ws_client.h"

namespace {

using bench::bench_relay_t;
using bench::percentile;
using clock_type = std::chrono::steady_clock;

constexpr int AUTHORS = 10000;
constexpr int SECONDS_SPREAD = 5000;  // created_at is 1700000000 + i % 5000
// The other client's one-id REQs per phase: at least this many, for at least this long, and
// never past the cap (count and time) whatever the hostile connection does.
constexpr size_t MIN_PROBES = 200;
constexpr double MIN_PROBE_SECONDS = 3.0;
constexpr size_t MAX_PROBES = 20000;
constexpr double MAX_PHASE_SECONDS = 30.0;
// A costly shape alone: this many REQs, or fewer once this long has passed.
constexpr int ALONE_REQUESTS = 5;
constexpr double ALONE_SECONDS = 15.0;
constexpr int MERGED_REQUESTS = 200;  // per filter set and round
constexpr int READ_TIMEOUT_MS = 30000;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

std::string data_path(int events) {
    return bench::data_set_path("hostile-v1-" + std::to_string(events) + ".db");
}

// The rows of a data set: ten thousand authors in turn, every event kind 1 and tagged
// ["t","nostr"] and ["p", <random>], with the tag rows the relay would have written.
std::string seed_sql(int events) {
    return "PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000; BEGIN;"
           "CREATE TEMP TABLE authors (n INTEGER PRIMARY KEY, key TEXT);"
           "WITH RECURSIVE a(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM a WHERE n < " +
           std::to_string(AUTHORS - 1) +
           ") INSERT INTO authors SELECT n, lower(hex(randomblob(32))) FROM a;"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(events - 1) +
           ") INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
           "SELECT lower(hex(randomblob(32))), (SELECT key FROM authors WHERE n = i % " +
           std::to_string(AUTHORS) + "), 1700000000 + i % " + std::to_string(SECONDS_SPREAD) +
           ", 1, 'regular', 'hello', lower(hex(randomblob(64))), "
           "'[[\"t\",\"nostr\"],[\"p\",\"' || lower(hex(randomblob(32))) || '\"]]' FROM n;"
           "INSERT INTO event_tags (name, value, created_at, event_seq) "
           "SELECT 't', 'nostr', created_at, seq FROM events;"
           "INSERT INTO event_tags (name, value, created_at, event_seq) "
           "SELECT 'p', json_extract(tags, '$[1][1]'), created_at, seq FROM events;"
           "COMMIT;";
}

// The cached data set of that size, written first when missing. False on failure.
bool ensure_data_set(int events) {
    return bench::ensure_data_set(data_path(events), seed_sql(events),
                                  std::to_string(events) + " events");
}

// The first column of every row of sql over the data set.
std::vector<std::string> column(int events, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3* db = nullptr;
    sqlite3_open_v2(data_path(events).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW)
            values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return values;
}

// A relay on a copy of the data set; pid -1 when it did not start listening (its copy is
// removed then).
bench_relay_t start_relay(int events) {
    bench_relay_t relay = bench::relay_in(bench::copy_relay_dir("hostile", data_path(events)));
    if (!bench::start_relay(&relay, find_free_port())) bench::remove_dir(relay.dir);
    return relay;
}

void stop_relay(bench_relay_t& relay) {
    bench::stop_relay(&relay);
    bench::remove_dir(relay.dir);
}

enum class end_t { EOSE, CLOSED, FAILED };

struct answer_t {
    double ms = 0;
    long events = 0;
    end_t end = end_t::FAILED;
    std::string last;  // the closing message
};

// Sends ["REQ", sub, filters] and reads its answer to EOSE or CLOSED, then CLOSEs a
// subscription still open; the time from the send to that closing message.
answer_t request(ws_client_t& client, const std::string& sub, const std::string& filters) {
    const std::string eose = "[\"EOSE\", \"" + sub + "\"]";
    const std::string closed = "[\"CLOSED\", \"" + sub + "\"";
    answer_t answer;
    const auto start = clock_type::now();
    if (!client.send_text("[\"REQ\",\"" + sub + "\"," + filters + "]")) return answer;
    for (;;) {
        auto message = client.read_message(READ_TIMEOUT_MS);
        if (!message) return answer;
        if (*message == eose || message->rfind(closed, 0) == 0) {
            answer.ms = seconds_since(start) * 1e3;
            answer.end = *message == eose ? end_t::EOSE : end_t::CLOSED;
            answer.last = std::move(*message);
            break;
        }
        ++answer.events;
    }
    if (answer.end == end_t::EOSE) client.send_text("[\"CLOSE\",\"" + sub + "\"]");
    return answer;
}

// The values the requests pick from.
struct data_set_t {
    int events = 0;
    std::vector<std::string> ids, authors, present_p;
};

data_set_t sample(int events) {
    data_set_t d;
    d.events = events;
    const std::string every = std::to_string(std::max(1, events / 1000));
    d.ids = column(events, "SELECT id FROM events WHERE seq % " + every + " = 7");
    d.authors = column(events, "SELECT pubkey FROM events WHERE seq <= 1000 ORDER BY seq");
    for (int at : {10, events / 2, events - 1000}) {
        const auto p = column(events,
                              "SELECT json_extract(tags, '$[1][1]') FROM events "
                              "WHERE seq = " +
                                  std::to_string(at));
        d.present_p.insert(d.present_p.end(), p.begin(), p.end());
    }
    return d;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Appends item to a comma-separated list.
void append_item(std::string* list, const std::string& item) {
    if (!list->empty()) list->push_back(',');
    list->append(item);
}

// A filter list of count copies of filter.
std::string copies(const std::string& filter, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) append_item(&text, filter);
    return text;
}

struct shape_t {
    std::string name;
    std::string filters;  // the REQ's filters, joined by commas
};

std::vector<shape_t> costly_shapes(const data_set_t& d) {
    std::string p_list;  // the three stored values among 1500
    for (const auto& p : d.present_p) append_item(&p_list, quoted(p));
    for (int i = 0; i < 1500 - static_cast<int>(d.present_p.size()); ++i) {
        char value[65];
        std::snprintf(value, sizeof value, "%064x", i);
        append_item(&p_list, quoted(value));
    }
    std::string kinds;
    for (int k = 1; k <= 200; ++k) append_item(&kinds, std::to_string(k));
    return {
        {"#t + 1500 #p (3 stored)", R"({"#t":["nostr"],"#p":[)" + p_list + "]}"},
        {"authors [\"\"]", R"({"authors":[""]})"},
        {"ids [\"\"]", R"({"ids":[""]})"},
        {"{}", "{}"},
        {"600 x {limit:1}", copies(R"({"limit":1})", 600)},
        {"kinds 1..200 limit 3", R"({"kinds":[)" + kinds + R"(],"limit":3})"},
    };
}

// An authors list of the hundred authors from the first.
std::string authors_from(const data_set_t& d, size_t first) {
    std::string list;
    for (size_t i = first; i < first + 100; ++i) {
        append_item(&list, quoted(d.authors[i % d.authors.size()]));
    }
    return list;
}

// The merged answers and their reference: one filter of the 500 newest kind-1 events; three
// that overlap (the same, the same with the tag every event has, a hundred authors' 500); ten
// copies of the one; ten that overlap (the three and seven other hundred authors).
std::vector<shape_t> merged_shapes(const data_set_t& d) {
    const std::string one = R"({"kinds":[1],"limit":500})";
    const std::string tagged = R"({"kinds":[1],"#t":["nostr"],"limit":500})";
    std::string three = one + "," + tagged;
    std::string ten = three;
    for (size_t i = 0; i < 8; ++i) {
        const std::string by_authors =
            R"({"kinds":[1],"authors":[)" + authors_from(d, i * 100) + R"(],"limit":500})";
        if (i == 0) three += "," + by_authors;
        ten += "," + by_authors;
    }
    return {{"1 filter", one},
            {"3 overlapping", three},
            {"10 copies", copies(one, 10)},
            {"10 overlapping", ten}};
}

std::string one_id_filter(const data_set_t& d, size_t i) {
    return "{\"ids\":[" + quoted(d.ids[(i * 7919) % d.ids.size()]) + "]}";
}

// One-id REQ latencies in ms from the probe connection, MIN_PROBES and MIN_PROBE_SECONDS at
// least; an answer other than the one event and EOSE is counted in failures and not timed.
std::vector<double> probe(ws_client_t& client, const data_set_t& d, int* failures) {
    std::vector<double> ms;
    const auto start = clock_type::now();
    for (size_t i = 0; i < MAX_PROBES && seconds_since(start) < MAX_PHASE_SECONDS; ++i) {
        const answer_t a = request(client, "one", one_id_filter(d, i));
        if (a.end == end_t::EOSE && a.events == 1) {
            ms.push_back(a.ms);
        } else {
            ++*failures;
            if (a.end == end_t::FAILED) break;
        }
        if (ms.size() >= MIN_PROBES && seconds_since(start) >= MIN_PROBE_SECONDS) break;
    }
    return ms;
}

// The figures of one costly shape in one round.
struct costly_t {
    double alone_ms = 0;  // REQ to its end, alone (median of its REQs)
    double busy_ms = 0;   // the same while the probe runs
    long events = 0;
    std::map<std::string, int> ends;  // closing message -> count
    int hostile_requests = 0;
    double probe_p50 = 0, probe_p99 = 0;
    size_t probes = 0;
    int probe_failures = 0;
};

// The shape alone a few times, then again and again on its connection while the probe
// connection sends its one-id REQs; the hostile loop stops once the probe has its samples.
costly_t measure_costly(ws_client_t& hostile, ws_client_t& prober, const data_set_t& d,
                        const shape_t& shape) {
    costly_t c;
    std::vector<double> alone, busy;
    const auto start = clock_type::now();
    for (int i = 0; i < ALONE_REQUESTS && seconds_since(start) < ALONE_SECONDS; ++i) {
        const answer_t a = request(hostile, "hostile", shape.filters);
        alone.push_back(a.ms);
        c.events = a.events;
        ++c.ends[a.end == end_t::EOSE ? "EOSE" : a.last];
        if (a.end == end_t::FAILED) return c;
    }
    std::atomic<bool> probing{true};
    std::thread loop([&] {
        const auto loop_start = clock_type::now();
        while (probing.load() && seconds_since(loop_start) < MAX_PHASE_SECONDS + 10) {
            const answer_t a = request(hostile, "hostile", shape.filters);
            if (a.end == end_t::FAILED) break;
            busy.push_back(a.ms);
            ++c.ends[a.end == end_t::EOSE ? "EOSE" : a.last];
        }
    });
    const std::vector<double> ms = probe(prober, d, &c.probe_failures);
    probing.store(false);
    loop.join();
    c.alone_ms = median(alone);
    c.busy_ms = median(busy);
    c.hostile_requests = static_cast<int>(busy.size());
    c.probe_p50 = percentile(ms, 0.5);
    c.probe_p99 = percentile(ms, 0.99);
    c.probes = ms.size();
    return c;
}

// The figures of one filter set of the merged answers in one round.
struct merged_t {
    std::vector<double> ms;
    long events = 0;  // per answer (the last)
    double seconds = 0;
    long total_events = 0;
    std::map<std::string, int> ends;
};

// MERGED_REQUESTS REQs of each filter set, taken in turn so that all see the same machine.
std::vector<merged_t> measure_merged(ws_client_t& client, const std::vector<shape_t>& shapes) {
    std::vector<merged_t> m(shapes.size());
    for (int i = 0; i < MERGED_REQUESTS; ++i) {
        for (size_t s = 0; s < shapes.size(); ++s) {
            const answer_t a = request(client, "merged", shapes[s].filters);
            ++m[s].ends[a.end == end_t::EOSE ? "EOSE" : a.last];
            if (a.end == end_t::FAILED) return m;
            m[s].ms.push_back(a.ms);
            m[s].events = a.events;
            m[s].seconds += a.ms / 1e3;
            m[s].total_events += a.events;
        }
    }
    return m;
}

std::string ends_text(const std::map<std::string, int>& ends) {
    std::string text;
    for (const auto& [end, count] : ends) {
        if (!text.empty()) text += "; ";
        text += end + " x" + std::to_string(count);
    }
    return text;
}

// Every round's figures of one size, for the medians.
struct size_figures_t {
    std::vector<double> ref_p50, ref_p99;
    std::map<std::string, std::vector<costly_t>> costly;
    std::map<std::string, std::vector<merged_t>> merged;
};

void print_costly_round(const std::string& name, const costly_t& c, double ref_p50,
                        double ref_p99) {
    std::printf(
        "  %-24s alone %8.2f ms, busy %8.2f ms (%d REQs), %ld events, ends: %s\n"
        "  %-24s one-id p50 %.3f ms (%.2fx), p99 %.3f ms (%.2fx) over %zu (%d failed)\n",
        name.c_str(), c.alone_ms, c.busy_ms, c.hostile_requests, c.events,
        ends_text(c.ends).c_str(), "", c.probe_p50, c.probe_p50 / ref_p50, c.probe_p99,
        c.probe_p99 / ref_p99, c.probes, c.probe_failures);
}

// One round at one size: the reference probe, each costly shape, the merged answers.
void run_round(const bench_relay_t& relay, const data_set_t& d, size_figures_t* f) {
    ws_client_t hostile, prober, merged;
    if (!hostile.connect(relay.port) || !prober.connect(relay.port) ||
        !merged.connect(relay.port)) {
        std::fprintf(stderr, "connect failed\n");
        return;
    }
    int failures = 0;
    std::vector<double> ref = probe(prober, d, &failures);
    f->ref_p50.push_back(percentile(ref, 0.5));
    f->ref_p99.push_back(percentile(ref, 0.99));
    std::printf("  %-24s one-id p50 %.3f ms, p99 %.3f ms over %zu (%d failed)\n", "reference",
                f->ref_p50.back(), f->ref_p99.back(), ref.size(), failures);
    for (const auto& shape : costly_shapes(d)) {
        const costly_t c = measure_costly(hostile, prober, d, shape);
        print_costly_round(shape.name, c, f->ref_p50.back(), f->ref_p99.back());
        f->costly[shape.name].push_back(c);
    }
    const std::vector<shape_t> shapes = merged_shapes(d);
    const std::vector<merged_t> m = measure_merged(merged, shapes);
    for (size_t s = 0; s < shapes.size(); ++s) {
        std::printf("  %-24s p50 %.3f ms, p99 %.3f ms, %ld events, %.0f events/s, ends: %s\n",
                    shapes[s].name.c_str(), percentile(m[s].ms, 0.5), percentile(m[s].ms, 0.99),
                    m[s].events, static_cast<double>(m[s].total_events) / m[s].seconds,
                    ends_text(m[s].ends).c_str());
        f->merged[shapes[s].name].push_back(m[s]);
    }
    std::fflush(stdout);
}

template <typename T, typename F>
double median_of(const std::vector<T>& rounds, F figure) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(figure(r));
    return median(values);
}

// The medians over the rounds: a table row per costly shape and per merged filter set.
void print_medians(int events, const size_figures_t& f) {
    const double ref50 = median(f.ref_p50), ref99 = median(f.ref_p99);
    std::printf("\nmedians of %zu rounds at %d events; reference one-id p50 %.3f ms, p99 %.3f ms\n",
                f.ref_p50.size(), events, ref50, ref99);
    std::printf("| shape | REQ to end alone / busy | ends | one-id p50 (x ref) | p99 (x ref) |\n");
    for (const auto& [name, rounds] : f.costly) {
        std::map<std::string, int> ends;
        for (const auto& r : rounds)
            for (const auto& [end, n] : r.ends) ends[end.substr(0, 60)] += n;
        const double p50 = median_of(rounds, [](const costly_t& c) { return c.probe_p50; });
        const double p99 = median_of(rounds, [](const costly_t& c) { return c.probe_p99; });
        std::printf("| %s | %.2f / %.2f ms | %s | %.3f ms (%.2fx) | %.3f ms (%.2fx) |\n",
                    name.c_str(), median_of(rounds, [](const costly_t& c) { return c.alone_ms; }),
                    median_of(rounds, [](const costly_t& c) { return c.busy_ms; }),
                    ends_text(ends).c_str(), p50, p50 / ref50, p99, p99 / ref99);
    }
    const auto& one = f.merged.at("1 filter");
    const auto p = [](double q) { return [q](const merged_t& m) { return percentile(m.ms, q); }; };
    const auto rate = [](const merged_t& m) {
        return static_cast<double>(m.total_events) / m.seconds;
    };
    const double one50 = median_of(one, p(0.5)), one99 = median_of(one, p(0.99));
    const double one_rate = median_of(one, rate);
    std::printf(
        "| filters | events | p50 (x 1 filter) | p99 (x 1 filter) | events/s (x) | ends |\n");
    for (const char* name : {"1 filter", "3 overlapping", "10 copies", "10 overlapping"}) {
        const auto& rounds = f.merged.at(name);
        std::map<std::string, int> ends;
        for (const auto& r : rounds)
            for (const auto& [end, n] : r.ends) ends[end.substr(0, 60)] += n;
        const double p50 = median_of(rounds, p(0.5)), p99 = median_of(rounds, p(0.99));
        const double r = median_of(rounds, rate);
        std::printf("| %s | %ld | %.3f ms (%.2fx) | %.3f ms (%.2fx) | %.0f (%.2fx) | %s |\n", name,
                    rounds.back().events, p50, p50 / one50, p99, p99 / one99, r, r / one_rate,
                    ends_text(ends).c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::vector<int> sizes;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--events") == 0) sizes.push_back(std::atoi(argv[i + 1]));
    }
    if (sizes.empty()) sizes = {200000, 1000000};
    for (int events : sizes) {
        if (!ensure_data_set(events)) return 1;
        const data_set_t d = sample(events);
        bench_relay_t relay = start_relay(events);
        if (relay.pid < 0) return 1;
        size_figures_t figures;
        for (int r = 0; r < rounds; ++r) {
            std::printf("%d events, round %d\n", events, r + 1);
            run_round(relay, d, &figures);
        }
        stop_relay(relay);
        if (!figures.ref_p50.empty() && figures.merged.count("1 filter"))
            print_medians(events, figures);
    }
    return 0;
}
