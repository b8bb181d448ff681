// Relay URLs in their normal form: what an AUTH event's relay tag is compared in.
#include <gtest/gtest.h>

#include <string>

#include "access/relay_url.h"

namespace {

// One URL and the form it has to normalize to.
struct url_case_t {
    const char* name;
    const char* url;
    const char* normal;  // null: refused
};

// The port is compared as a number and against the default of its own scheme: 0443 is dropped from
// wss, while 443 stays on ws. Valid ports run from 1 to 65535. Scheme and host are lowercased, but
// path and query keep their case, since a server may tell them apart. Slashes are removed at the
// end of the path, even with a query after it, so "/?x=A" becomes "?x=A".
constexpr url_case_t URL_CASES[] = {
    {"plain", "wss://relay.example.com", "wss://relay.example.com"},
    {"scheme and host case", "WSS://Relay.EXAMPLE.com", "wss://relay.example.com"},
    {"default wss port", "wss://relay.example.com:443", "wss://relay.example.com"},
    {"default ws port", "ws://relay.example.com:80", "ws://relay.example.com"},
    {"wss port on ws", "ws://relay.example.com:443", "ws://relay.example.com:443"},
    {"other port", "wss://relay.example.com:7777/", "wss://relay.example.com:7777"},
    {"leading zeros in the port", "wss://relay.example.com:0443", "wss://relay.example.com"},
    {"trailing slash", "wss://relay.example.com/", "wss://relay.example.com"},
    {"trailing slashes", "wss://relay.example.com//", "wss://relay.example.com"},
    {"path keeps its case", "wss://relay.example.com/Inbox/", "wss://relay.example.com/Inbox"},
    {"query kept", "wss://relay.example.com/?x=A", "wss://relay.example.com?x=A"},
    {"fragment dropped", "wss://relay.example.com/#top", "wss://relay.example.com"},
    {"IPv6 host with port", "ws://[::1]:8888/", "ws://[::1]:8888"},
    {"IPv6 host, default port", "ws://[::1]:80", "ws://[::1]"},
    {"http scheme", "https://relay.example.com", nullptr},
    {"no scheme", "relay.example.com", nullptr},
    {"empty host", "wss://:443", nullptr},
    {"empty", "", nullptr},
    {"port 0", "wss://relay.example.com:0", nullptr},
    {"port 65536", "wss://relay.example.com:65536", nullptr},
    {"port not a number", "wss://relay.example.com:https", nullptr},
    {"empty port", "wss://relay.example.com:", nullptr},
    {"user information", "wss://user@relay.example.com", nullptr},
    {"unclosed IPv6 host", "ws://[::1:80", nullptr},
};

TEST(RelayUrl, NormalForms) {
    for (const url_case_t& c : URL_CASES) {
        SCOPED_TRACE(c.name);
        // The preset text shows that a refused URL leaves the output as it was, and that an
        // accepted one replaces it rather than adding to it.
        std::string normal = "untouched";
        EXPECT_EQ(normalize_relay_url(c.url, &normal), c.normal != nullptr);
        EXPECT_EQ(normal, c.normal != nullptr ? c.normal : "untouched");
    }
}

// Comparing the normal forms makes case, default port and trailing slash irrelevant, while the
// scheme and the case of the path still count. A URL that is refused equals nothing, not even
// itself: two empty strings or two identical https URLs give false, so an unset URL can't match an
// empty tag.
TEST(RelayUrl, SameRelayNeedsTwoValidUrlsOfOneForm) {
    EXPECT_TRUE(same_relay_url("WSS://Relay.example.com:443/", "wss://relay.example.com"));
    EXPECT_FALSE(same_relay_url("wss://relay.example.com", "ws://relay.example.com"));
    EXPECT_FALSE(same_relay_url("wss://relay.example.com/a", "wss://relay.example.com/A"));
    EXPECT_FALSE(same_relay_url("", ""));
    EXPECT_FALSE(same_relay_url("https://relay.example.com", "https://relay.example.com"));
}

}  // namespace
