// The token buckets of the rate limits and the relay's use of them: a bucket refills with time
// on a monotonic clock passed in, so the arithmetic is tested without waiting; the table keeps
// at most MAX_RATE_LIMIT_BUCKETS buckets, dropping the least recently used.
#include "access/rate_limit.h"

#include <time.h>

#include <algorithm>

#include "access/connection_auth.h"
#include "net/outbound.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"

rate_limiter_t g_rate_limiter;

namespace {

constexpr int64_t MS_PER_MINUTE = 60 * 1000;

int64_t burst_of(const rate_rule_t& rule) { return rule.burst > 0 ? rule.burst : rule.per_minute; }

// The bucket of key, refilled up to now_ms and moved to the front of the order; a new one is
// full. Nothing is dropped here (trim_buckets does), so the buckets of one message stay put.
rate_bucket_t* find_bucket(rate_limiter_t* limiter, const std::string& key, const rate_rule_t& rule,
                           int64_t now_ms) {
    auto found = limiter->buckets.find(key);
    if (found == limiter->buckets.end()) {
        limiter->order.push_front(key);
        const rate_bucket_t fresh = {static_cast<double>(burst_of(rule)), now_ms, 0, now_ms};
        const rate_limiter_t::entry_t entry = {fresh, limiter->order.begin()};
        return &limiter->buckets.emplace(key, entry).first->second.bucket;
    }
    limiter->order.splice(limiter->order.begin(), limiter->order, found->second.place);
    rate_bucket_t* bucket = &found->second.bucket;
    if (now_ms > bucket->last_ms) {
        const double refill =
            static_cast<double>(now_ms - bucket->last_ms) * rule.per_minute / MS_PER_MINUTE;
        bucket->tokens = std::min(static_cast<double>(burst_of(rule)), bucket->tokens + refill);
        bucket->last_ms = now_ms;
    }
    return bucket;
}

// Drops the least recently used buckets past the capacity. A bucket left alone long enough is
// full, as a new one would be, so dropping the oldest forgets the least.
void trim_buckets(rate_limiter_t* limiter) {
    while (limiter->buckets.size() > limiter->capacity) {
        limiter->buckets.erase(limiter->order.back());
        limiter->order.pop_back();
    }
}

// Counts a refusal of an empty bucket; true when its refusals in the window pass the multiple.
bool count_refusal(rate_bucket_t* bucket, const rate_rule_t& rule, int64_t close_multiple,
                   int64_t now_ms) {
    if (now_ms - bucket->window_ms >= RATE_REFUSAL_WINDOW_SECONDS * 1000) {
        bucket->window_ms = now_ms;
        bucket->refusals = 0;
    }
    bucket->refusals += 1;
    return close_multiple > 0 && bucket->refusals > close_multiple * burst_of(rule);
}

struct applying_t {
    rate_bucket_t* bucket;
    const rate_rule_t* rule;
};

}  // namespace

rate_limit_settings_t default_rate_limit_settings() { return rate_limit_settings_t{}; }

bool rate_limits_on(const rate_limit_settings_t& settings) {
    for (int c = 0; c < RATE_CLASSES; ++c)
        if (settings.address[c].per_minute > 0 || settings.pubkey[c].per_minute > 0) return true;
    return false;
}

void rate_limiter_reset(rate_limiter_t* limiter, const rate_limit_settings_t& settings,
                        size_t capacity) {
    limiter->settings = settings;
    limiter->capacity = capacity;
    limiter->order.clear();
    limiter->buckets.clear();
    limiter->connections.clear();
}

rate_verdict_t rate_limit_take(rate_limiter_t* limiter, rate_class_t cls, const char* address,
                               const unsigned char* const* pubkeys, int pubkey_count,
                               int64_t now_ms) {
    const rate_rule_t& by_address = limiter->settings.address[cls];
    const rate_rule_t& by_pubkey = limiter->settings.pubkey[cls];
    const std::string prefix(1, static_cast<char>('0' + cls));
    // Every bucket the message draws on; none is dropped before trim_buckets, so they stay put.
    std::vector<applying_t> applying;
    const auto apply = [&](const std::string& key, const rate_rule_t& rule) {
        applying.push_back({find_bucket(limiter, key, rule, now_ms), &rule});
    };
    if (by_address.per_minute > 0 && address != nullptr) apply(prefix + "a" + address, by_address);
    for (int i = 0; by_pubkey.per_minute > 0 && pubkeys != nullptr && i < pubkey_count; ++i)
        apply(prefix + "p" + std::string(reinterpret_cast<const char*>(pubkeys[i]), 32), by_pubkey);
    bool all_have = true;
    for (const applying_t& a : applying)
        if (a.bucket->tokens < 1.0) all_have = false;
    if (all_have) {
        for (applying_t& a : applying) a.bucket->tokens -= 1.0;
        trim_buckets(limiter);
        return RATE_ALLOW;
    }
    bool close = false;
    for (applying_t& a : applying) {
        if (a.bucket->tokens >= 1.0) continue;
        if (count_refusal(a.bucket, *a.rule, limiter->settings.close_multiple, now_ms))
            close = true;
    }
    trim_buckets(limiter);
    return close ? RATE_CLOSE : RATE_REFUSE;
}

bool rate_limit_connection_opened(rate_limiter_t* limiter, const char* address) {
    const int64_t count = ++limiter->connections[address];
    const int64_t cap = limiter->settings.max_connections_per_address;
    return cap <= 0 || count <= cap;
}

void rate_limit_connection_closed(rate_limiter_t* limiter, const char* address) {
    auto found = limiter->connections.find(address);
    if (found == limiter->connections.end()) return;
    if (--found->second <= 0) limiter->connections.erase(found);
}

int64_t monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

rate_verdict_t rate_limit_message(per_session_data* pss, rate_class_t cls) {
    if (pss == nullptr || !rate_limits_on(g_rate_limiter.settings)) return RATE_ALLOW;
    const unsigned char* const* pubkeys = nullptr;
    const int pubkey_count = session_auth_pubkeys(pss, &pubkeys);
    const rate_verdict_t verdict = rate_limit_take(&g_rate_limiter, cls, pss->client_ip, pubkeys,
                                                   pubkey_count, monotonic_ms());
    if (verdict == RATE_ALLOW) return verdict;
    log_formatted(log_warning, LOG_LINE_SIZE, "Rate limited %s from %s",
                  cls == RATE_EVENT ? "an EVENT" : "a REQ", pss->client_ip);
    if (verdict == RATE_CLOSE) {
        log_formatted(log_warning, LOG_LINE_SIZE,
                      "Closing connection from %s: it kept sending past its rate limit",
                      pss->client_ip);
        outbound_close_with(pss, CLOSE_POLICY_VIOLATION, RATE_LIMITED_CLOSE);
    }
    return verdict;
}
