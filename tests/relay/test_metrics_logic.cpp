// The metrics module's own logic: address blocks and the peers they allow, the bounded label
// sets of refusal prefixes and relay message types, and the duration buckets' edges.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "events/event_text.h"
#include "metrics.h"

namespace {

// Checks the metrics module against tables of named cases, each row traced by name so that a
// failure shows which one broke. Address text goes through parse_address_block, and the block it
// yields is then matched against socket addresses that peer_address builds. The label tests share
// the process-wide g_metrics: they copy it, make one counting call and compare differences, so
// earlier counts do not matter. The page test compares absolute totals instead, so it must first
// reset the histogram it renders.
struct block_case_t {
    const char* name;
    const char* text;
    int rc;
    int family;
    int prefix_bits;
};

// An address without a slash gets the full width of its family, 32 or 128 bits. Rows with rc -1
// carry zeros as family and prefix only to fill the struct; they are not compared. The last row
// has nine groups where IPv6 has eight, and 48 characters in all.
constexpr block_case_t BLOCK_CASES[] = {
    {"IPv4 address", "192.0.2.7", 0, AF_INET, 32},
    {"IPv4 block", "10.0.0.0/8", 0, AF_INET, 8},
    {"IPv4 /0", "0.0.0.0/0", 0, AF_INET, 0},
    {"IPv4 /32", "192.0.2.7/32", 0, AF_INET, 32},
    {"IPv6 address", "::1", 0, AF_INET6, 128},
    {"IPv6 block", "fd00::/8", 0, AF_INET6, 8},
    {"IPv6 /128", "::1/128", 0, AF_INET6, 128},
    {"IPv4 prefix past 32", "10.0.0.0/33", -1, 0, 0},
    {"IPv6 prefix past 128", "::/129", -1, 0, 0},
    {"empty prefix", "10.0.0.0/", -1, 0, 0},
    {"signed prefix", "10.0.0.0/+8", -1, 0, 0},
    {"text after the prefix", "10.0.0.0/8x", -1, 0, 0},
    {"two slashes", "10.0.0.0/8/8", -1, 0, 0},
    {"octet past 255", "10.0.0.256", -1, 0, 0},
    {"host name", "localhost", -1, 0, 0},
    {"empty", "", -1, 0, 0},
    {"longer than any address", "1111:2222:3333:4444:5555:6666:7777:8888:9999/128", -1, 0, 0},
};

TEST(AddressBlock, Parses) {
    for (const auto& c : BLOCK_CASES) {
        SCOPED_TRACE(c.name);
        address_block_t block{};
        // A wrong return code ends the test here, since the block's fields mean something only
        // after a successful parse.
        ASSERT_EQ(parse_address_block(c.text, &block), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(block.family, c.family);
        EXPECT_EQ(block.prefix_bits, c.prefix_bits);
    }
    // A null pointer on either side is reported as a parse failure, not dereferenced.
    address_block_t block{};
    EXPECT_EQ(parse_address_block(nullptr, &block), -1);
    EXPECT_EQ(parse_address_block("::1", nullptr), -1);
}

sockaddr_storage peer_address(const char* text) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        // Text of neither family is recorded as a failure but the function goes on, because an
        // ASSERT cannot return from a function that yields a value.
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return storage;
}

struct peer_case_t {
    const char* name;
    const char* block;
    const char* peer;
    bool allowed;
};

// Prefixes that end inside a byte are the delicate rows. A /12 keeps the top four bits of the
// second byte: 16 to 31 all begin with 0001, while 32 begins with 0010. A /7 keeps seven bits: fc
// and fd share 1111110, fe has 1111111.
constexpr peer_case_t PEER_CASES[] = {
    {"inside a /8", "127.0.0.0/8", "127.1.2.3", true},
    {"outside a /8", "127.0.0.0/8", "128.0.0.1", false},
    {"host bits of the block ignored", "127.9.9.9/8", "127.0.0.1", true},
    {"last address of a /12", "172.16.0.0/12", "172.31.255.255", true},
    {"first address past a /12", "172.16.0.0/12", "172.32.0.0", false},
    {"exact IPv4", "192.0.2.7", "192.0.2.7", true},
    {"next IPv4", "192.0.2.7", "192.0.2.8", false},
    {"IPv4 /0 takes every IPv4 peer", "0.0.0.0/0", "203.0.113.9", true},
    {"IPv4 /0 takes no IPv6 peer", "0.0.0.0/0", "2001:db8::1", false},
    {"IPv6 loopback", "::1", "::1", true},
    {"IPv6 next to loopback", "::1", "::2", false},
    {"IPv6 /7 inside", "fc00::/7", "fdff::1", true},
    {"IPv6 /7 outside", "fc00::/7", "fe00::1", false},
    {"IPv4-mapped peer matches its IPv4 block", "127.0.0.0/8", "::ffff:127.0.0.1", true},
    {"IPv4-mapped peer outside its IPv4 block", "10.0.0.0/8", "::ffff:127.0.0.1", false},
    {"IPv6 loopback is not IPv4 loopback", "127.0.0.0/8", "::1", false},
};

TEST(AddressBlock, AllowsPeersInside) {
    for (const auto& c : PEER_CASES) {
        SCOPED_TRACE(c.name);
        address_block_t block{};
        ASSERT_EQ(parse_address_block(c.block, &block), 0);
        const sockaddr_storage peer = peer_address(c.peer);
        EXPECT_EQ(address_allowed(reinterpret_cast<const sockaddr*>(&peer), {block}), c.allowed);
    }
    // With no peer address the answer is no, even with the default list.
    EXPECT_FALSE(address_allowed(nullptr, default_metrics_settings().allow));
    const sockaddr_storage loopback = peer_address("127.0.0.1");
    // An empty list admits nobody; it does not mean "no restriction".
    EXPECT_FALSE(address_allowed(reinterpret_cast<const sockaddr*>(&loopback), {}));
}

TEST(MetricsSettings, DefaultIsOffAndLoopbackOnly) {
    const metrics_settings_t settings = default_metrics_settings();
    EXPECT_FALSE(settings.enabled);
    for (const char* peer : {"127.0.0.1", "127.255.0.1", "::1", "::ffff:127.0.0.1"}) {
        const sockaddr_storage address = peer_address(peer);
        EXPECT_TRUE(address_allowed(reinterpret_cast<const sockaddr*>(&address), settings.allow))
            << peer;
    }
    for (const char* peer : {"10.0.0.1", "::2", "192.168.1.1"}) {
        const sockaddr_storage address = peer_address(peer);
        EXPECT_FALSE(address_allowed(reinterpret_cast<const sockaddr*>(&address), settings.allow))
            << peer;
    }
}

// The index of a label value in its table.
size_t index_of(const char* const* table, size_t size, const char* value) {
    for (size_t i = 0; i < size; ++i)
        if (std::strcmp(table[i], value) == 0) return i;
    // A label missing from the table fails the test; returning 0 then keeps the caller's index
    // within the table.
    ADD_FAILURE() << value;
    return 0;
}

// Shared by the refusal, message type and CLOSED reason tables. The text is what gets counted, the
// label names the slot expected to grow. Only the refusal table may hold a null text, as the other
// two tests take its length.
struct label_case_t {
    const char* name;
    const char* text;
    const char* label;
};

// A prefix counts only as a whole word directly followed by a colon; the space after it is
// optional. "invalidated: x" is too long a word and "inv: x" too short, so the comparison has to
// be exact in both directions. Whatever does not match goes to "other", which keeps the number of
// labels fixed.
const label_case_t REFUSAL_CASES[] = {
    {"invalid", "invalid: bad signature", "invalid"},
    {"blocked", "blocked: this event was deleted by its author", "blocked"},
    {"rate-limited", "rate-limited: slow down", "rate-limited"},
    {"auth-required", "auth-required: sign in", "auth-required"},
    {"error", "error: failed to store event", "error"},
    {"no space after the colon", "pow:difficulty 20", "pow"},
    {"unknown prefix", "spam: no", "other"},
    {"a known prefix inside a longer word", "invalidated: x", "other"},
    {"a known prefix without its colon", "invalid", "other"},
    {"empty", "", "other"},
    {"null", nullptr, "other"},
    {"a prefix of a known one", "inv: x", "other"},
};

TEST(MetricsLabels, RefusalsByReasonPrefixFromABoundedSet) {
    for (const auto& c : REFUSAL_CASES) {
        SCOPED_TRACE(c.name);
        const size_t kind = index_of(REFUSAL_PREFIXES, REFUSAL_KINDS, c.label);
        const relay_metrics_t before = g_metrics;
        metrics_count_refusal(c.text);
        // Walks every slot, so a refusal counted twice or under two labels fails as well as one
        // that is missed.
        for (size_t i = 0; i < REFUSAL_KINDS; ++i)
            EXPECT_EQ(g_metrics.events_refused[i] - before.events_refused[i], i == kind ? 1u : 0u)
                << REFUSAL_PREFIXES[i];
    }
}

// The EVENT row is only the start of a message and not valid JSON, so the type has to be read from
// the leading characters. Its closing quote matters: without it, a cut "CLOS" or a longer "EVENTS"
// could not be told from a known type.
const label_case_t RELAY_TYPE_CASES[] = {
    {"OK as cJSON prints it", "[\"OK\", \"ab\", true, \"\"]", "OK"},
    {"live EVENT's first part", "[\"EVENT\", ", "EVENT"},
    {"EOSE", "[\"EOSE\", \"s\"]", "EOSE"},
    {"CLOSED", "[\"CLOSED\", \"s\", \"error: x\"]", "CLOSED"},
    {"NOTICE", "[\"NOTICE\", \"x\"]", "NOTICE"},
    {"a known type's prefix", "[\"EVENTS\", 1]", "other"},
    {"cut inside the type", "[\"CLOS", "other"},
    {"unknown type", "[\"HELLO\"]", "other"},
    {"not an array", "{\"OK\": 1}", "other"},
    {"empty", "", "other"},
};

TEST(MetricsLabels, RelayMessagesByTypeFromABoundedSet) {
    for (const auto& c : RELAY_TYPE_CASES) {
        SCOPED_TRACE(c.name);
        const size_t type = index_of(RELAY_MESSAGE_TYPES, RELAY_TYPES, c.label);
        const relay_metrics_t before = g_metrics;
        metrics_count_relay_message(c.text, std::strlen(c.text));
        for (size_t i = 0; i < RELAY_TYPES; ++i)
            EXPECT_EQ(g_metrics.relay_messages[i] - before.relay_messages[i], i == type ? 1u : 0u)
                << RELAY_MESSAGE_TYPES[i];
    }
}

const label_case_t CLOSED_REASON_CASES[] = {
    {"as cJSON prints it", "[\"CLOSED\", \"s\", \"rate-limited: slow down\"]", "rate-limited"},
    {"without spaces", "[\"CLOSED\",\"s\",\"auth-required: who are you\"]", "auth-required"},
    {"a subscription id holding an escaped quote and a colon",
     "[\"CLOSED\", \"a\\\"b: c\", \"error: too much work\"]", "error"},
    {"a subscription id ending in a backslash", "[\"CLOSED\", \"a\\\\\", \"blocked: no\"]",
     "blocked"},
    {"a reason without a prefix", "[\"CLOSED\", \"s\", \"gone\"]", "other"},
    {"cut inside the subscription id", "[\"CLOSED\", \"s", "other"},
};

// The relay's CLOSED messages are counted by their reason's prefix, past a subscription id
// that may hold quotes, backslashes and colons of its own.
TEST(MetricsLabels, ClosedSubscriptionsByReasonPrefix) {
    for (const auto& c : CLOSED_REASON_CASES) {
        SCOPED_TRACE(c.name);
        const size_t kind = index_of(REFUSAL_PREFIXES, REFUSAL_KINDS, c.label);
        const relay_metrics_t before = g_metrics;
        // The same call that counts message types also sorts CLOSED messages by reason, under the
        // labels used for refusals.
        metrics_count_relay_message(c.text, std::strlen(c.text));
        for (size_t i = 0; i < REFUSAL_KINDS; ++i)
            EXPECT_EQ(g_metrics.subscriptions_closed[i] - before.subscriptions_closed[i],
                      i == kind ? 1u : 0u)
                << REFUSAL_PREFIXES[i];
    }
}

TEST(MetricsHistogram, BucketEdgesHoldTheirBound) {
    struct edge_case_t {
        const char* name;
        int64_t nanoseconds;
        size_t bucket;
    };
    // Bounds are inclusive: 100000 ns is exactly 0.0001 s and stays in bucket 0, one nanosecond
    // more moves to bucket 1. The index DURATION_BUCKET_COUNT is the extra slot for durations
    // above the last bound.
    constexpr edge_case_t CASES[] = {
        {"zero", 0, 0},
        {"negative (a clock step) as zero", -5, 0},
        {"the first bound itself", 100000, 0},
        {"just past the first bound", 100001, 1},
        {"one millisecond", 1000000, 3},
        {"the last bound", 2500000000, DURATION_BUCKET_COUNT - 1},
        {"past the last bound: +Inf", 2500000001, DURATION_BUCKET_COUNT},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        duration_histogram_t histogram{};
        metrics_observe(&histogram, c.nanoseconds);
        EXPECT_EQ(histogram.count, 1u);
        // The upper limit is inclusive to reach that extra slot. In memory each slot holds only
        // its own observations; they are summed up when the page is rendered.
        for (size_t i = 0; i <= DURATION_BUCKET_COUNT; ++i)
            EXPECT_EQ(histogram.buckets[i], i == c.bucket ? 1u : 0u) << i;
    }
}

TEST(MetricsPage, RendersCumulativeBuckets) {
    g_metrics.commit_seconds = {};
    metrics_observe(&g_metrics.commit_seconds, 200000);   // second bucket
    metrics_observe(&g_metrics.commit_seconds, 3000000);  // 0.005
    // Nine seconds exceed the last bound, 2.5, so this one appears only under +Inf. The sum is
    // 0.0002 + 0.003 + 9 = 9.0032.
    metrics_observe(&g_metrics.commit_seconds, 9000000000);
    text_buffer_t page{};
    text_buffer_guard guard(&page);
    ASSERT_EQ(render_metrics_page(&page), 0);
    const std::string text(page.data, page.length);
    // Each bucket line includes all smaller ones, so the counts climb 0, 1, 1, 2, 2, 3. The
    // newline in each expected text pins the whole value: a count of 1 cannot match the start of
    // 10.
    for (const char* line : {"# TYPE ostrel_commit_duration_seconds histogram\n",
                             "ostrel_commit_duration_seconds_bucket{le=\"0.0001\"} 0\n",
                             "ostrel_commit_duration_seconds_bucket{le=\"0.00025\"} 1\n",
                             "ostrel_commit_duration_seconds_bucket{le=\"0.0025\"} 1\n",
                             "ostrel_commit_duration_seconds_bucket{le=\"0.005\"} 2\n",
                             "ostrel_commit_duration_seconds_bucket{le=\"2.5\"} 2\n",
                             "ostrel_commit_duration_seconds_bucket{le=\"+Inf\"} 3\n",
                             "ostrel_commit_duration_seconds_sum 9.0032\n",
                             "ostrel_commit_duration_seconds_count 3\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

}  // namespace
