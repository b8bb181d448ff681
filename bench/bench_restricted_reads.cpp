// The cost of restricted reads on live fan-out: one event broadcast to 5000 subscriptions that
// all match it by kind, over 250 connections of which half have authenticated, with restricted
// reads on and off in the same run. A public event pays one kind lookup per broadcast; a gift
// wrap is tested against each matching subscription's connection (most of which may not see it).
// No audit database is open, so the figures are matching and queueing alone.
#include <benchmark/benchmark.h>
#include <utils.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/auth_settings.h"
#include "access/connection_auth.h"
#include "bench_sessions.h"
#include "handles.h"
#include "ratio_reporter.h"
#include "relay_log.h"
#include "subscriptions/subscription_manager.h"

namespace {

constexpr int SESSIONS = 250;
constexpr int SUBSCRIPTIONS = 5000;

std::string pubkey_hex(int i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i + 1);
    return hex;
}

struct world_t {
    struct lws_context* context = nullptr;
    std::vector<bench::session_t> sessions;
};

// The connections (every other one authenticated as a pubkey of its own) and the
// subscriptions, made once.
world_t& world() {
    static world_t w = [] {
        world_t made;
        log_set_least_level(LOG_LEVEL_WARNING);  // a line per broadcast would be measured too
        g_auth_settings.enabled = true;
        g_auth_settings.challenge = AUTH_CHALLENGE_WHEN_NEEDED;  // records, nothing sent
        made.context = bench::create_session_context();
        for (int i = 0; i < SESSIONS; ++i) {
            made.sessions.push_back(bench::open_session(made.context));
            if (made.sessions.back().wsi == nullptr) std::abort();
            if (i % 2 != 0) continue;
            unsigned char key[32];
            if (nostr_hex_to_bytes(pubkey_hex(i).c_str(), key, 32) != 0 ||
                connection_auth_add(made.sessions.back().pss, key) != 0)
                std::abort();
        }
        json_ptr filters(cJSON_Parse("[{\"kinds\":[1,4,1059]}]"));
        for (int i = 0; i < SUBSCRIPTIONS; ++i) {
            const bench::session_t& s = made.sessions[static_cast<size_t>(i) % SESSIONS];
            const std::string id = "sub" + std::to_string(i);
            subscription_t* sub =
                create_subscription(id.c_str(), s.wsi, filters.get(), "127.0.0.1");
            if (sub == nullptr || add_subscription_to_manager(sub) != 0) std::abort();
        }
        return made;
    }();
    return w;
}

// An event of kind to the recipient of session 0, after p tags of others (the worst case
// for the live test, which reads every p tag of the event for a connection that may not see
// it), as the relay would store it.
json_ptr event_of_kind(int kind, int other_p_tags) {
    std::string tags = "[";
    for (int i = 0; i < other_p_tags; ++i) tags += "[\"p\",\"" + std::string(64, 'c') + "\"],";
    tags += "[\"p\",\"" + pubkey_hex(0) + "\"]]";
    const std::string text =
        "{\"id\":\"" + std::string(64, 'e') + "\",\"pubkey\":\"" + std::string(64, 'f') +
        "\",\"created_at\":1700000000,\"kind\":" + std::to_string(kind) + ",\"tags\":" + tags +
        ",\"content\":\"x\",\"sig\":\"" + std::string(128, 'a') + "\"}";
    return json_ptr(cJSON_Parse(text.c_str()));
}

// Broadcasts of one event; the counters give the deliveries of a broadcast and its time per
// subscription that matched by kind (all 5000), whether or not the event reached it.
void broadcast(benchmark::State& state, int kind, bool restricted) {
    world_t& w = world();
    g_auth_settings.restricted_reads = restricted;
    json_ptr event = event_of_kind(kind, static_cast<int>(state.range(0)));
    int64_t deliveries = 0;
    const double seconds = bench::timed_broadcasts(state, event.get(), w.sessions, &deliveries);
    const double runs = static_cast<double>(state.iterations());
    state.counters["deliveries"] = static_cast<double>(deliveries) / runs;
    state.counters["per_subscription_ns"] = seconds * 1e9 / (runs * SUBSCRIPTIONS);
    g_auth_settings.restricted_reads = false;
}

void BM_PublicEvent_Off(benchmark::State& state) { broadcast(state, 1, false); }
void BM_PublicEvent_On(benchmark::State& state) { broadcast(state, 1, true); }
void BM_GiftWrap_Off(benchmark::State& state) { broadcast(state, 1059, false); }
void BM_GiftWrap_On(benchmark::State& state) { broadcast(state, 1059, true); }
BENCHMARK(BM_PublicEvent_Off)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublicEvent_On)->Arg(0)->Unit(benchmark::kMillisecond);
// One recipient, then one with 49 other p tags before it.
BENCHMARK(BM_GiftWrap_Off)->Arg(0)->Arg(49)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GiftWrap_On)->Arg(0)->Arg(49)->Unit(benchmark::kMillisecond);

}  // namespace

// Speed with restricted reads on over speed with them off: a public event should not notice; a
// gift wrap, delivered to 20 subscriptions of 5000 instead of all, is reported only (it saves
// the 4980 deliveries and pays the test of 2500 authenticated connections).
int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv, "Restricted reads on fan-out (speed, on / off)",
                                  {{"BM_PublicEvent_On/0", "BM_PublicEvent_Off/0", 0.9},
                                   {"BM_GiftWrap_On/0", "BM_GiftWrap_Off/0", 0.0},
                                   {"BM_GiftWrap_On/49", "BM_GiftWrap_Off/49", 0.0}});
}
