// The relay's counters for Prometheus: plain counters and fixed-bucket histograms, bumped by
// one-line metrics_count_* calls where things happen (all on the service thread, so none is
// atomic), and the page that GET /metrics renders from them in the text exposition format.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct lws;
struct text_buffer_t;

// ---- who may read the page ----

// An address block: family AF_INET or AF_INET6, the address's bytes (4 or 16) and the number of
// leading bits that must match.
struct address_block_t {
    int family;
    unsigned char bytes[16];
    int prefix_bits;
};

// Reads "192.0.2.7", "10.0.0.0/8", "::1" or "fd00::/8" into *block: 0, or -1 for anything
// else (a bad address, a prefix past the family's bits, text after the prefix). Bits past the
// prefix are cleared, so "10.1.2.3/8" is the block 10.0.0.0/8.
int parse_address_block(const char* text, address_block_t* block);

// True when the peer address lies in one of the blocks. An IPv4 peer that a dual-stack socket
// shows as IPv4-mapped IPv6 (::ffff:a.b.c.d) is matched as the IPv4 address it is.
bool address_allowed(const struct sockaddr* peer, const std::vector<address_block_t>& blocks);

struct metrics_settings_t {
    bool enabled;                        // GET /metrics answered at all (default off)
    std::vector<address_block_t> allow;  // the peers it is answered to; others get 404
};

// Off, answered to loopback (127.0.0.0/8 and ::1) once turned on.
metrics_settings_t default_metrics_settings();

// True when /metrics is on and the connection's socket peer (never a header) is allowed.
bool metrics_answered_to(struct lws* wsi);

// ---- what is counted ----

enum client_message_t {
    CLIENT_EVENT,
    CLIENT_REQ,
    CLIENT_CLOSE,
    CLIENT_COUNT,
    CLIENT_AUTH,
    CLIENT_NEG_OPEN,
    CLIENT_NEG_MSG,
    CLIENT_NEG_CLOSE,
    CLIENT_TYPES
};

// Why a client message got no handling: past the size limit, not UTF-8 JSON, not an array
// whose first element is a string, or of a type the relay does not take (COUNT turned off too).
enum dropped_reason_t {
    DROPPED_TOO_LARGE,
    DROPPED_NOT_JSON,
    DROPPED_NOT_A_MESSAGE,
    DROPPED_UNKNOWN_TYPE,
    DROPPED_REASONS
};

// The limit a connection was closed for: its own queue's cap, or the budget of all queues.
enum budget_close_t { BUDGET_CONNECTION_QUEUE, BUDGET_ALL_QUEUES, BUDGET_KINDS };

// Relay message types, and the OK refusal prefixes (NIP-01's machine-readable ones); what is
// not in the tables is counted as "other", so that no client can grow the label sets.
constexpr const char* RELAY_MESSAGE_TYPES[] = {"EVENT",  "OK",   "EOSE",    "CLOSED",  "COUNT",
                                               "NOTICE", "AUTH", "NEG-MSG", "NEG-ERR", "other"};
constexpr size_t RELAY_TYPES = sizeof RELAY_MESSAGE_TYPES / sizeof RELAY_MESSAGE_TYPES[0];
// The place of CLOSED in the table, whose reasons are counted too.
constexpr size_t RELAY_CLOSED = 3;
static_assert(std::string_view(RELAY_MESSAGE_TYPES[RELAY_CLOSED]) == "CLOSED");
constexpr const char* REFUSAL_PREFIXES[] = {
    "invalid",    "duplicate", "blocked", "rate-limited",  "pow",
    "restricted", "mute",      "error",   "auth-required", "other"};
constexpr size_t REFUSAL_KINDS = sizeof REFUSAL_PREFIXES / sizeof REFUSAL_PREFIXES[0];

// Upper bounds of the duration histograms' buckets, in seconds (+Inf follows): from a tenth of
// a millisecond, a pass of a few messages, to seconds, a synced commit on a slow disk.
constexpr double DURATION_BUCKETS[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                       0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
constexpr size_t DURATION_BUCKET_COUNT = sizeof DURATION_BUCKETS / sizeof DURATION_BUCKETS[0];

// Observations per bucket (not cumulative; the last one is +Inf), their count and sum.
struct duration_histogram_t {
    uint64_t buckets[DURATION_BUCKET_COUNT + 1];
    uint64_t count;
    double sum;
};

struct relay_metrics_t {
    uint64_t connections_open;
    uint64_t connections_accepted;
    uint64_t client_messages[CLIENT_TYPES];
    uint64_t client_dropped[DROPPED_REASONS];
    uint64_t relay_messages[RELAY_TYPES];
    uint64_t events_stored;     // committed
    uint64_t events_duplicate;  // OK true, stored before
    uint64_t events_ephemeral;  // OK true, sent live only
    uint64_t events_refused[REFUSAL_KINDS];
    uint64_t subscriptions_closed[REFUSAL_KINDS];  // CLOSED by the relay, by reason prefix
    uint64_t stored_answer_events;
    uint64_t live_deliveries;
    duration_histogram_t pass_seconds;
    duration_histogram_t commit_seconds;
    duration_histogram_t wal_sync_seconds;  // the sync thread's syncs of the WAL
    uint64_t commits_failed;
    uint64_t budget_closes[BUDGET_KINDS];
    // The running pass: its start, from its first callback that does work (0: none yet).
    int64_t pass_started_ns;
};

// The counters of this process. Touched on the service thread only.
extern relay_metrics_t g_metrics;

inline void metrics_count_connection_opened() {
    g_metrics.connections_open += 1;
    g_metrics.connections_accepted += 1;
}
inline void metrics_count_connection_closed() {
    if (g_metrics.connections_open > 0) g_metrics.connections_open -= 1;
}
inline void metrics_count_client_message(client_message_t type) {
    g_metrics.client_messages[type] += 1;
}
inline void metrics_count_dropped_message(dropped_reason_t reason) {
    g_metrics.client_dropped[reason] += 1;
}

// What stands or falls with the transaction that holds it (service_pass.h counts it at the
// commit): a stored event, an OK true duplicate, a live delivery.
enum committed_count_t {
    COMMITTED_STORED,
    COMMITTED_DUPLICATE,
    COMMITTED_DELIVERY,
    COMMITTED_KINDS
};

inline void metrics_count_committed(committed_count_t kind, uint64_t count) {
    uint64_t* const counters[COMMITTED_KINDS] = {
        &g_metrics.events_stored, &g_metrics.events_duplicate, &g_metrics.live_deliveries};
    *counters[kind] += count;
}
inline void metrics_count_event_ephemeral() { g_metrics.events_ephemeral += 1; }
inline void metrics_count_stored_answer_event() { g_metrics.stored_answer_events += 1; }
inline void metrics_count_commit_failed() { g_metrics.commits_failed += 1; }
inline void metrics_count_budget_close(budget_close_t kind) { g_metrics.budget_closes[kind] += 1; }

// Counts a relay message queued for a client by its type, read from its text's first element
// (`["OK", ...`); length bytes, no NUL needed.
void metrics_count_relay_message(const char* text, size_t length);
// Counts an OK false by its reason's prefix, the text before the first ':' ("invalid" of
// "invalid: bad signature"). Accepted OKs are counted where the event's fate is known.
void metrics_count_refusal(const char* reason);

// The monotonic clock in nanoseconds, for the durations.
int64_t metrics_now_ns();
void metrics_observe(duration_histogram_t* histogram, int64_t nanoseconds);
// Adds the observations of from to into.
void metrics_merge(duration_histogram_t* into, const duration_histogram_t& from);
// A pass's start: the first callback of the pass that does work (not the wait before it).
inline void metrics_pass_working() {
    if (g_metrics.pass_started_ns == 0) g_metrics.pass_started_ns = metrics_now_ns();
}
// The end of a pass, after its commit: observes its duration when it did any work.
void metrics_pass_ended();

// Writes the page: HELP and TYPE lines and the samples of every metric, with the subscriptions
// open, the bytes queued and the sizes of the database file and its WAL as they are now. 0, or
// -1 when memory ran out (page->failed).
int render_metrics_page(text_buffer_t* page);
