// Live broadcast figures: one event tested against 5000 subscriptions of 10 non-matching
// filters; the cost per delivery of a matching broadcast against a bare autocommit insert into
// event_broadcasts (the durable write every delivery makes), in the same run; and the memory
// that 5000 subscriptions of 10 filters add.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_relay.h"
#include "bench_sessions.h"
#include "handles.h"
#include "store/database.h"
#include "subscriptions/subscription_log.h"
#include "subscriptions/subscription_manager.h"

namespace {

constexpr int SESSIONS = 250;  // 250 connections of 20 subscriptions each
constexpr int SUBSCRIPTIONS = 5000;

std::string hex(std::mt19937_64& rng) {
    char text[65];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(text + 16 * i, 17, "%016llx", static_cast<unsigned long long>(rng()));
    }
    return text;
}

// Ten filters of the kinds clients send: follows, mentions, replies, reactions, one id.
std::string non_matching_filters(std::mt19937_64& rng) {
    std::string f = "[";
    for (int i = 0; i < 5; ++i) f += "{\"authors\":[\"" + hex(rng) + "\"],\"kinds\":[1,6]},";
    f += "{\"#p\":[\"" + hex(rng) + "\"],\"kinds\":[1,7]},";
    f += "{\"kinds\":[7],\"#e\":[\"" + hex(rng) + "\"]},";
    f += "{\"ids\":[\"" + hex(rng) + "\"]},";
    f += "{\"authors\":[\"" + hex(rng) + "\"]},";
    f += "{\"#e\":[\"" + hex(rng) + "\",\"" + hex(rng) + "\"]}]";
    return f;
}

json_ptr sample_event(std::mt19937_64& rng) {
    const std::string text = "{\"id\":\"" + hex(rng) + "\",\"pubkey\":\"" + hex(rng) +
                             "\",\"created_at\":1700000000,\"kind\":1,\"tags\":[[\"e\",\"" +
                             hex(rng) + "\"],[\"p\",\"" + hex(rng) +
                             "\"]],\"content\":\"hello\",\"sig\":\"" + hex(rng) + hex(rng) + "\"}";
    return json_ptr(cJSON_Parse(text.c_str()));
}

long rss_kib() { return bench::status_kib(getpid(), "VmRSS:"); }

struct world_t {
    struct lws_context* context = nullptr;
    std::vector<bench::session_t> sessions;
    long subscriptions_kib = 0;
};

void remove_all_subscriptions() {
    while (subscription_t* sub = g_subscription_manager.active_subscriptions) {
        remove_subscription_from_manager(sub->id, sub->wsi);
    }
}

// Registers count subscriptions with the filters of make_filters, spread over the sessions.
template <typename F>
void subscribe(world_t& world, int count, F make_filters) {
    for (int i = 0; i < count; ++i) {
        const bench::session_t& s = world.sessions[static_cast<size_t>(i) % world.sessions.size()];
        json_ptr filters(cJSON_Parse(make_filters().c_str()));
        const std::string id = "sub" + std::to_string(i);
        subscription_t* sub = create_subscription(id.c_str(), s.wsi, filters.get(), "127.0.0.1");
        if (sub == nullptr || add_subscription_to_manager(sub) != 0) std::abort();
    }
}

world_t& world() {
    static world_t w = [] {
        world_t made;
        made.context = bench::create_session_context();
        for (int i = 0; i < SESSIONS; ++i) {
            made.sessions.push_back(bench::open_session(made.context));
            if (made.sessions.back().wsi == nullptr) std::abort();
        }
        return made;
    }();
    return w;
}

// Runs first, on a heap that has held no subscription yet, and once.
void BM_SubscriptionMemory(benchmark::State& state) {
    world_t& w = world();
    std::mt19937_64 rng(5);
    for (auto _ : state) {
        const long before = rss_kib();
        subscribe(w, SUBSCRIPTIONS, [&] { return non_matching_filters(rng); });
        state.counters["added_MB"] = static_cast<double>(rss_kib() - before) / 1024.0;
        state.counters["per_subscription_KiB"] =
            static_cast<double>(rss_kib() - before) / SUBSCRIPTIONS;
    }
    remove_all_subscriptions();
}
BENCHMARK(BM_SubscriptionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NonMatchingBroadcast(benchmark::State& state) {
    world_t& w = world();
    std::mt19937_64 rng(7);
    subscribe(w, SUBSCRIPTIONS, [&] { return non_matching_filters(rng); });
    std::vector<json_ptr> events;
    for (int i = 0; i < 64; ++i) events.push_back(sample_event(rng));
    size_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            broadcast_event_to_subscriptions(events[n++ % events.size()].get()));
    }
    remove_all_subscriptions();
}
BENCHMARK(BM_NonMatchingBroadcast)->Unit(benchmark::kMicrosecond);

// A database file with the relay's schema, as g_db.
void open_audit_database() {
    if (g_db != nullptr) return;
    const std::string dir = std::string(OSTREL_SOURCE_DIR) + "/build/bench-data";
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string path = dir + "/broadcast.db";
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    const std::string command =
        "sqlite3 '" + path + "' < '" OSTREL_SOURCE_DIR "/db/schema.sql' > /dev/null";
    if (std::system(command.c_str()) != 0 || sqlite3_open(path.c_str(), &g_db) != SQLITE_OK) {
        std::abort();
    }
}

// The floor: one autocommit insert into event_broadcasts, as every delivery makes.
void BM_BareBroadcastInsert(benchmark::State& state) {
    open_audit_database();
    std::mt19937_64 rng(9);
    const std::string event_id = hex(rng);
    for (auto _ : state) log_event_broadcast(event_id.c_str(), "sub1", "127.0.0.1");
}
BENCHMARK(BM_BareBroadcastInsert)->Unit(benchmark::kMicrosecond);

// state.range(0) matching subscriptions among the 5000; time per delivery.
void BM_MatchingBroadcast(benchmark::State& state) {
    open_audit_database();
    world_t& w = world();
    std::mt19937_64 rng(11);
    const int matching = static_cast<int>(state.range(0));
    subscribe(w, matching, [] { return std::string("[{\"kinds\":[1]}]"); });
    subscribe(w, SUBSCRIPTIONS - matching, [&] { return non_matching_filters(rng); });
    json_ptr event = sample_event(rng);
    int64_t deliveries = 0;
    const double seconds = bench::timed_broadcasts(state, event.get(), w.sessions, &deliveries);
    state.counters["per_delivery_us"] = seconds * 1e6 / static_cast<double>(deliveries);
    remove_all_subscriptions();
}
BENCHMARK(BM_MatchingBroadcast)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
