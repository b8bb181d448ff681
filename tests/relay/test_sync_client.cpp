// The relay addresses `ostrel sync` accepts: scheme, host, port and path, and what it refuses.
#include <gtest/gtest.h>

#include "tools/sync_client.h"

namespace {

// When rc is -1 the remaining fields are fillers: the test compares them only for addresses that
// are accepted.
struct url_case_t {
    const char* name;
    const char* url;
    int rc;
    bool tls;
    const char* host;
    int port;
    const char* path;
};

// Without a port, ws gives 80 and wss gives 443. An IPv6 host keeps its brackets, and the colons
// inside them do not start a port: "[::1]:8888" splits into "[::1]" and 8888. The path keeps its
// query and becomes "/" when absent.
constexpr url_case_t URL_CASES[] = {
    {"host alone", "ws://relay.example", 0, false, "relay.example", 80, "/"},
    {"port and path", "ws://127.0.0.1:7777/nostr?x=1", 0, false, "127.0.0.1", 7777, "/nostr?x=1"},
    {"tls default port", "wss://relay.example/", 0, true, "relay.example", 443, "/"},
    {"IPv6 literal", "ws://[::1]:8888", 0, false, "[::1]", 8888, "/"},
    {"IPv6 without port", "ws://[::1]", 0, false, "[::1]", 80, "/"},
    {"lowest port", "ws://h:1", 0, false, "h", 1, "/"},
    {"highest port", "ws://h:65535", 0, false, "h", 65535, "/"},
    {"port 0", "ws://h:0", -1, false, "", 0, ""},
    {"port past 65535", "ws://h:65536", -1, false, "", 0, ""},
    {"port not a number", "ws://h:80x", -1, false, "", 0, ""},
    {"empty port", "ws://h:", -1, false, "", 0, ""},
    {"no host", "ws://", -1, false, "", 0, ""},
    {"no host before the port", "ws://:80", -1, false, "", 0, ""},
    {"no host before the path", "ws:///path", -1, false, "", 0, ""},
    {"another scheme", "http://relay.example", -1, false, "", 0, ""},
    {"no scheme", "relay.example", -1, false, "", 0, ""},
};

TEST(SyncParseUrl, Cases) {
    for (const url_case_t& c : URL_CASES) {
        SCOPED_TRACE(c.name);
        // A fresh result for each address, so a field left unset cannot pass with the previous
        // case's value.
        sync_url_t url{};
        ASSERT_EQ(sync_parse_url(c.url, &url), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
    }
    // Null must be refused, not read or written through.
    EXPECT_EQ(sync_parse_url(nullptr, nullptr), -1);
}

}  // namespace
