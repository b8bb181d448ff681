// Rate limits: token buckets per client address and per authenticated pubkey, one pair for
// EVENTs and one for REQs and COUNTs, kept in a bounded table; a cap on the connections of one
// address; and the closing of a client that keeps sending far past its budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

struct lws;
struct per_session_data;

enum rate_class_t { RATE_EVENT = 0, RATE_REQ = 1 };  // RATE_REQ counts COUNTs too
constexpr int RATE_CLASSES = 2;

// One bucket's rule: it refills per_minute tokens a minute up to burst; a message takes one.
// per_minute 0 turns the rule off; burst 0 stands for per_minute (a minute's worth).
struct rate_rule_t {
    int64_t per_minute;
    int64_t burst;
};

struct rate_limit_settings_t {
    rate_rule_t address[RATE_CLASSES];
    rate_rule_t pubkey[RATE_CLASSES];
    int64_t max_connections_per_address;  // 0: no cap
    // A bucket refused more than close_multiple times its burst within
    // RATE_REFUSAL_WINDOW_SECONDS closes the connection that asked; 0: never closed.
    int64_t close_multiple;
    // Peers whose X-Forwarded-For header names the client (client_address.h); addresses or
    // CIDR blocks.
    std::vector<std::string> trusted_proxies;
};

enum rate_verdict_t { RATE_ALLOW, RATE_REFUSE, RATE_CLOSE };

struct rate_bucket_t {
    double tokens;
    int64_t last_ms;   // when tokens were last refilled
    int64_t refusals;  // within the window that began at window_ms
    int64_t window_ms;
};

// The buckets, by key, least recently used last; at capacity the least recently used goes
// (a bucket left alone long enough is full, which is what a new one is).
struct rate_limiter_t {
    rate_limit_settings_t settings;
    size_t capacity;
    std::list<std::string> order;  // keys, most recently used first
    struct entry_t {
        rate_bucket_t bucket;
        std::list<std::string>::iterator place;
    };
    std::unordered_map<std::string, entry_t> buckets;
    std::unordered_map<std::string, int64_t> connections;  // open connections by address
};

// The settings of a relay that no one has configured: every limit off.
rate_limit_settings_t default_rate_limit_settings();

// True when some bucket rule of settings is on.
bool rate_limits_on(const rate_limit_settings_t& settings);

// A limiter with no buckets, holding at most capacity of them.
void rate_limiter_reset(rate_limiter_t* limiter, const rate_limit_settings_t& settings,
                        size_t capacity);

// Takes one token for a message of class cls from the bucket of address (null: none) and from
// that of each of the pubkey_count 32-byte pubkeys, at now_ms on a monotonic clock. RATE_ALLOW
// when every bucket that applies had a token (each then gives one); otherwise no bucket gives
// one, each empty one counts a refusal, and the verdict is RATE_CLOSE when one of them has
// passed its multiple, RATE_REFUSE otherwise.
rate_verdict_t rate_limit_take(rate_limiter_t* limiter, rate_class_t cls, const char* address,
                               const unsigned char* const* pubkeys, int pubkey_count,
                               int64_t now_ms);

// Counts a connection of address: false when it passes the cap on connections per address
// (it is counted all the same, so that rate_limit_connection_closed always follows).
bool rate_limit_connection_opened(rate_limiter_t* limiter, const char* address);
void rate_limit_connection_closed(rate_limiter_t* limiter, const char* address);

// The limiter of this process; set up by apply_relay_config.
extern rate_limiter_t g_rate_limiter;

// The OK and CLOSED reasons, and the close frame's.
constexpr const char* RATE_LIMITED_EVENT = "rate-limited: too many events, slow down";
constexpr const char* RATE_LIMITED_REQ = "rate-limited: too many requests, slow down";
constexpr const char* RATE_LIMITED_CLOSE = "rate-limited: too many refused messages";
constexpr const char* RATE_LIMITED_CONNECTIONS =
    "rate-limited: too many connections from your address";

// The relay's check of one message of class cls on the connection: RATE_ALLOW, or the refusal
// (with a WARNING line); on RATE_CLOSE the connection has been asked to close with 1008.
rate_verdict_t rate_limit_message(per_session_data* pss, rate_class_t cls);

// Milliseconds on the monotonic clock.
int64_t monotonic_ms(void);
