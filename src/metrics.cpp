// The relay's counters and their page in the Prometheus text format: names with the ostrel_
// prefix, base units (seconds, bytes), _total on counters, every label value from a fixed table.
// Sizes and gauges are read when the page is rendered, so counting costs one increment.
#include "metrics.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config.h"
#include "events/event_text.h"
#include "handles.h"
#include "net/outbound_queue.h"
#include "subscriptions/subscription_manager.h"

// Turns raw counts into a scrape page and decides which peers may read it. Counting code picks a
// slot in g_metrics by enum value or by matching message text against a fixed table, and
// render_metrics_page later walks the same tables with the same indexes, so slot and label must
// stay in step. Access is separate: settings hold address blocks already parsed and masked, and
// metrics_answered_to compares the socket's peer with them. A pass is timed by
// metrics_pass_working storing a start and metrics_pass_ended observing and clearing it. No lock
// here guards g_metrics, so callers must keep to its one thread.
relay_metrics_t g_metrics = {};

namespace {

// ---- address blocks ----

// Reads the "/N" after an address of max_bits: N in 0..max_bits, digits only. No "/" gives
// max_bits. -1 when it is not such a number.
int read_prefix(const char* slash, int max_bits) {
    if (slash == nullptr) return max_bits;
    const char* digits = slash + 1;
    // Three digits at most keep the sum below 1000, so it cannot overflow. A bare "/" is refused
    // here, and a sign such as "/+8" by the digit check below.
    if (*digits == '\0' || std::strlen(digits) > 3) return -1;
    int bits = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        bits = bits * 10 + (*p - '0');
    }
    return bits <= max_bits ? bits : -1;
}

// Clears the bits past the prefix.
void mask_block(address_block_t* block) {
    // in_block relies on this step: it masks only the peer's bytes and expects the block's spare
    // bits to be zero already.
    const int size = block->family == AF_INET ? 4 : 16;
    for (int i = 0; i < size; ++i) {
        const int kept = block->prefix_bits - 8 * i;
        if (kept >= 8) continue;
        block->bytes[i] &= kept <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - kept));
    }
}

bool in_block(int family, const unsigned char* bytes, const address_block_t& block) {
    if (family != block.family) return false;
    const int whole = block.prefix_bits / 8;
    if (std::memcmp(bytes, block.bytes, static_cast<size_t>(whole)) != 0) return false;
    const int rest = block.prefix_bits % 8;
    // Must return before bytes[whole] is read: for an IPv4 /32, whole is 4, one past the address's
    // last byte.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (bytes[whole] & mask) == block.bytes[whole];
}

// ---- the page ----

__attribute__((format(printf, 2, 3))) void append_format(text_buffer_t* page, const char* format,
                                                         ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf returns the length the text would have had, not what fitted, so it is capped at
    // the 255 bytes really in line. Longer text is cut and loses its newline, so each call's
    // output has to stay under 256 bytes.
    text_append(page, line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

void append_header(text_buffer_t* page, const char* name, const char* type, const char* help) {
    // Both lines go out in one append_format call and share its 255 bytes, with the name in them
    // twice; this limits how long a help text can be.
    append_format(page, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void append_single(text_buffer_t* page, const char* name, const char* type, const char* help,
                   uint64_t value) {
    append_header(page, name, type, help);
    append_format(page, "%s %llu\n", name, static_cast<unsigned long long>(value));
}

// A counter with one label: a sample per value of the label's table, zeros included, so that a
// rate over a value that has not happened yet reads 0 rather than nothing.
void append_labelled(text_buffer_t* page, const char* name, const char* help, const char* label,
                     const char* const* values, const uint64_t* counts, size_t size) {
    // values and counts are parallel arrays of size entries. Label values are written without
    // escaping, so the tables must hold no quote, backslash or newline.
    append_header(page, name, "counter", help);
    for (size_t i = 0; i < size; ++i)
        append_format(page, "%s{%s=\"%s\"} %llu\n", name, label, values[i],
                      static_cast<unsigned long long>(counts[i]));
}

void append_histogram(text_buffer_t* page, const char* name, const char* help,
                      const duration_histogram_t& histogram) {
    append_header(page, name, "histogram", help);
    // Stored buckets are separate counts, while the text format wants each le sample to include
    // all the smaller ones. With 2 and 1 in the first two buckets and 1 past the last bound, the
    // samples read 2, then 3 up to the last bound, and 4 at +Inf.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < DURATION_BUCKET_COUNT; ++i) {
        cumulative += histogram.buckets[i];
        append_format(page, "%s_bucket{le=\"%g\"} %llu\n", name, DURATION_BUCKETS[i],
                      static_cast<unsigned long long>(cumulative));
    }
    // The +Inf sample comes from count rather than from the last bucket; the two agree because
    // metrics_observe and metrics_merge update buckets and count together.
    append_format(page, "%s_bucket{le=\"+Inf\"} %llu\n", name,
                  static_cast<unsigned long long>(histogram.count));
    append_format(page, "%s_sum %.9g\n", name, histogram.sum);
    append_format(page, "%s_count %llu\n", name, static_cast<unsigned long long>(histogram.count));
}

// The size of the file at path now; 0 when it is not there (a WAL between checkpoints).
uint64_t file_size(const std::string& path) {
    struct stat st;
    // Any failure of stat reads as 0, so a path that cannot be reached looks the same as an empty
    // file.
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int open_subscriptions() {
    // The total belongs to the subscription manager, not to g_metrics, so it is read under that
    // manager's lock, which is held for this one read only.
    mutex_guard lock(&g_subscription_manager.subscriptions_lock);
    return g_subscription_manager.total_subscriptions;
}

// Indexed by client_message_t, so the names must follow the enum's order. The assertion below
// catches a missing or extra name, but not two that are swapped; the same holds for the two tables
// after it.
constexpr const char* CLIENT_TYPE_NAMES[] = {"EVENT", "REQ",      "CLOSE",   "COUNT",
                                             "AUTH",  "NEG-OPEN", "NEG-MSG", "NEG-CLOSE"};
static_assert(sizeof CLIENT_TYPE_NAMES / sizeof CLIENT_TYPE_NAMES[0] == CLIENT_TYPES);
constexpr const char* DROPPED_REASON_NAMES[] = {"too_large", "not_json", "not_a_message",
                                                "unknown_type"};
static_assert(sizeof DROPPED_REASON_NAMES / sizeof DROPPED_REASON_NAMES[0] == DROPPED_REASONS);
constexpr const char* BUDGET_NAMES[] = {"connection_queue", "all_queues"};
static_assert(sizeof BUDGET_NAMES / sizeof BUDGET_NAMES[0] == BUDGET_KINDS);

void append_traffic(text_buffer_t* page) {
    const relay_metrics_t& m = g_metrics;
    append_single(page, "ostrel_connections_open", "gauge", "WebSocket connections open now.",
                  m.connections_open);
    append_single(page, "ostrel_connections_accepted_total", "counter",
                  "WebSocket connections established.", m.connections_accepted);
    append_labelled(page, "ostrel_client_messages_total", "Client messages handled, by type.",
                    "type", CLIENT_TYPE_NAMES, m.client_messages, CLIENT_TYPES);
    append_labelled(page, "ostrel_client_messages_dropped_total",
                    "Client messages dropped without handling, by reason.", "reason",
                    DROPPED_REASON_NAMES, m.client_dropped, DROPPED_REASONS);
    append_labelled(page, "ostrel_relay_messages_total",
                    "Relay messages queued for clients, by type.", "type", RELAY_MESSAGE_TYPES,
                    m.relay_messages, RELAY_TYPES);
    append_single(page, "ostrel_subscriptions_open", "gauge", "Live subscriptions open now.",
                  static_cast<uint64_t>(open_subscriptions()));
    append_single(page, "ostrel_stored_answer_events_total", "counter",
                  "Stored events sent in answers to REQ.", m.stored_answer_events);
    append_single(page, "ostrel_live_deliveries_total", "counter",
                  "New events sent to matching live subscriptions.", m.live_deliveries);
}

// The label of a reason: its prefix before the first ':' when that is a known one, else
// "other".
size_t refusal_kind(const char* reason, size_t length) {
    // The search is bounded by length because closed_reason_kind passes a pointer into the middle
    // of a message that need not end in NUL.
    const char* colon =
        reason != nullptr ? static_cast<const char*>(std::memchr(reason, ':', length)) : nullptr;
    if (colon == nullptr) return REFUSAL_KINDS - 1;
    const size_t size = static_cast<size_t>(colon - reason);
    // Stops before the last entry, "other", which is the fallback and not a prefix to look for; a
    // reason "other: x" still lands there through the final return.
    for (size_t i = 0; i + 1 < REFUSAL_KINDS; ++i) {
        // Comparing lengths first makes the match exact and keeps memcmp inside the table's
        // string. "rate-limited: slow" has its colon at 12 and gives index 3, while "power: x"
        // does not match "pow".
        if (std::strlen(REFUSAL_PREFIXES[i]) == size &&
            std::memcmp(reason, REFUSAL_PREFIXES[i], size) == 0)
            return i;
    }
    return REFUSAL_KINDS - 1;
}

// The label of the reason of a CLOSED text (["CLOSED", "sub", "reason"], with or without the
// spaces): past the type and the subscription id, a JSON string whose escapes are skipped whole.
size_t closed_reason_kind(const char* text, size_t length) {
    // Starts just past the type's closing quote, at 9. In ["CLOSED","a","error: x"] the id's quote
    // is at 10, the id ends at 12, and the reason starts at 15, so refusal_kind sees "error" and
    // gives index 7.
    size_t at = std::strlen("[\"CLOSED\"");
    const auto past_opening_quote = [&] {
        while (at < length && text[at] != '"') ++at;
        // Steps on even when no quote was found, so at can pass length; each later read is
        // therefore guarded by at < length.
        ++at;
    };
    past_opening_quote();
    while (at < length && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    // Steps over the id's closing quote; otherwise the next search would take it for the opening
    // quote of the reason.
    ++at;
    past_opening_quote();
    return at < length ? refusal_kind(text + at, length - at) : REFUSAL_KINDS - 1;
}

void append_events(text_buffer_t* page) {
    const relay_metrics_t& m = g_metrics;
    append_single(page, "ostrel_events_stored_total", "counter",
                  "Events written to the database and committed.", m.events_stored);
    append_single(page, "ostrel_events_duplicate_total", "counter",
                  "Events accepted that were stored already.", m.events_duplicate);
    append_single(page, "ostrel_events_ephemeral_total", "counter",
                  "Events accepted and sent live only, not stored.", m.events_ephemeral);
    append_labelled(page, "ostrel_events_refused_total",
                    "Events refused (OK false), by the prefix of the reason.", "reason",
                    REFUSAL_PREFIXES, m.events_refused, REFUSAL_KINDS);
    append_labelled(page, "ostrel_subscriptions_closed_total",
                    "REQs and COUNTs the relay ended or refused (CLOSED), by the prefix of the "
                    "reason.",
                    "reason", REFUSAL_PREFIXES, m.subscriptions_closed, REFUSAL_KINDS);
}

void append_service(text_buffer_t* page) {
    const relay_metrics_t& m = g_metrics;
    append_histogram(page, "ostrel_service_pass_duration_seconds",
                     "Service passes that did work, from their first callback to their commit.",
                     m.pass_seconds);
    append_histogram(page, "ostrel_commit_duration_seconds", "COMMITs of a pass's transaction.",
                     m.commit_seconds);
    append_histogram(page, "ostrel_wal_sync_duration_seconds",
                     "Syncs of the WAL by the sync thread, each covering the commits before it.",
                     m.wal_sync_seconds);
    append_single(page, "ostrel_commits_failed_total", "counter",
                  "Transactions that ended without committing, their writes lost.",
                  m.commits_failed);
    append_single(page, "ostrel_outbound_queued_bytes", "gauge",
                  "Bytes of relay messages waiting to be sent, all connections.",
                  static_cast<uint64_t>(outbound_queued_bytes_total()));
    append_labelled(page, "ostrel_connections_closed_for_budget_total",
                    "Connections closed because their messages waited past a limit.", "limit",
                    BUDGET_NAMES, m.budget_closes, BUDGET_KINDS);
    // SQLite keeps the write-ahead log beside the database under the same name with "-wal" added,
    // so both sizes come from the one configured path.
    const std::string& db = g_relay_config.database_path;
    append_single(page, "ostrel_database_size_bytes", "gauge", "Size of the database file.",
                  file_size(db));
    append_single(page, "ostrel_database_wal_size_bytes", "gauge",
                  "Size of the database's write-ahead log.", file_size(db + "-wal"));
}

}  // namespace

int parse_address_block(const char* text, address_block_t* block) {
    if (text == nullptr || block == nullptr) return -1;
    // A writable copy, because the "/" is overwritten to cut the address from its prefix. The
    // length check below counts the terminating NUL, which is what lets strcpy fit.
    char address[INET6_ADDRSTRLEN + 8];
    if (std::strlen(text) >= sizeof address) return -1;
    std::strcpy(address, text);
    char* slash = std::strchr(address, '/');
    if (slash != nullptr) *slash = '\0';
    *block = {};
    if (inet_pton(AF_INET, address, block->bytes) == 1) {
        block->family = AF_INET;
    } else if (inet_pton(AF_INET6, address, block->bytes) == 1) {
        block->family = AF_INET6;
    } else {
        return -1;
    }
    // slash still points into the copy, at the NUL that replaced "/", and read_prefix starts one
    // past it. A refused prefix leaves *block partly filled, so callers must not use it after -1.
    block->prefix_bits = read_prefix(slash, block->family == AF_INET ? 32 : 128);
    if (block->prefix_bits < 0) return -1;
    mask_block(block);
    return 0;
}

bool address_allowed(const struct sockaddr* peer, const std::vector<address_block_t>& blocks) {
    if (peer == nullptr) return false;
    int family = peer->sa_family;
    const unsigned char* bytes = nullptr;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
    } else if (family == AF_INET6) {
        const in6_addr* a6 = &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        bytes = a6->s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            family = AF_INET;
            bytes += 12;
        }
    } else {
        return false;
    }
    for (const address_block_t& block : blocks)
        if (in_block(family, bytes, block)) return true;
    // An empty list ends here too, so no blocks means nobody is allowed.
    return false;
}

metrics_settings_t default_metrics_settings() {
    metrics_settings_t settings{};
    settings.enabled = false;
    for (const char* text : {"127.0.0.0/8", "::1"}) {
        address_block_t block;
        // "::1" carries no prefix and so becomes a /128, that one address alone.
        if (parse_address_block(text, &block) == 0) settings.allow.push_back(block);
    }
    return settings;
}

bool metrics_answered_to(struct lws* wsi) {
    const metrics_settings_t& settings = g_relay_config.metrics;
    if (!settings.enabled) return false;
    const int fd = lws_get_socket_fd(wsi);
    struct sockaddr_storage peer {};
    socklen_t size = sizeof peer;
    // A connection whose peer cannot be determined is refused rather than let through.
    // sockaddr_storage has room for either address family.
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
    return address_allowed(reinterpret_cast<const sockaddr*>(&peer), settings.allow);
}

void metrics_count_relay_message(const char* text, size_t length) {
    // Every relay message starts `["TYPE"`: cJSON_Print's layout, and the live and stored
    // EVENT texts written to match it.
    size_t type = RELAY_TYPES - 1;
    if (text != nullptr && length > 2 && text[0] == '[' && text[1] == '"') {
        for (size_t i = 0; i + 1 < RELAY_TYPES; ++i) {
            const size_t size = std::strlen(RELAY_MESSAGE_TYPES[i]);
            // The 3 covers the bracket and both quotes: for "OK" at least 5 bytes are needed and
            // text[4] must be a quote. Checking the closing quote keeps a longer type that merely
            // begins like a known one in "other".
            if (length >= size + 3 && std::memcmp(text + 2, RELAY_MESSAGE_TYPES[i], size) == 0 &&
                text[2 + size] == '"') {
                type = i;
                break;
            }
        }
    }
    g_metrics.relay_messages[type] += 1;
    // type equals RELAY_CLOSED only after a match above, so text is known not to be null here.
    if (type == RELAY_CLOSED) g_metrics.subscriptions_closed[closed_reason_kind(text, length)] += 1;
}

void metrics_count_refusal(const char* reason) {
    // A null reason is passed with length 0 and counted as "other".
    g_metrics.events_refused[refusal_kind(reason, reason != nullptr ? std::strlen(reason) : 0)] +=
        1;
}

int64_t metrics_now_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication so that it is done in 64 bits.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void metrics_observe(duration_histogram_t* histogram, int64_t nanoseconds) {
    // Zero and negative durations count as 0 seconds and fall into the first bucket, so sum never
    // goes down.
    const double seconds = nanoseconds > 0 ? static_cast<double>(nanoseconds) / 1e9 : 0;
    // Finds the first bound not below the duration; bounds are inclusive, as le requires. 3 ms
    // passes 0.0025 and stops at 0.005, index 5, while 4 s passes all the bounds and lands in the
    // extra last slot.
    size_t bucket = 0;
    while (bucket < DURATION_BUCKET_COUNT && seconds > DURATION_BUCKETS[bucket]) ++bucket;
    histogram->buckets[bucket] += 1;
    histogram->count += 1;
    histogram->sum += seconds;
}

void metrics_merge(duration_histogram_t* into, const duration_histogram_t& from) {
    // The bound is <= because buckets has one slot more than there are bounds. from is left as it
    // was, so merging it again without clearing it would count its observations twice.
    for (size_t i = 0; i <= DURATION_BUCKET_COUNT; ++i) into->buckets[i] += from.buckets[i];
    into->count += from.count;
    into->sum += from.sum;
}

void metrics_pass_ended() {
    // A start of 0 means no callback did work, so idle passes do not fill the histogram with tiny
    // durations.
    if (g_metrics.pass_started_ns == 0) return;
    metrics_observe(&g_metrics.pass_seconds, metrics_now_ns() - g_metrics.pass_started_ns);
    // metrics_pass_working sets a start only when it finds 0, so without this reset the next pass
    // would be measured from this one's start.
    g_metrics.pass_started_ns = 0;
}

int render_metrics_page(text_buffer_t* page) {
    append_traffic(page);
    append_events(page);
    append_service(page);
    // The append helpers return nothing, so running out of memory is noticed only here, once, from
    // the buffer's own flag.
    return page->failed ? -1 : 0;
}
