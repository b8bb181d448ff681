// The client's address behind a proxy: membership in address blocks at the edges of a prefix,
// and which X-Forwarded-For entry names the client (none unless the peer is trusted; a
// malformed header falls back to the peer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/client_address.h"

namespace {

// Both groups of cases build their trusted lists through one helper that parses texts into blocks,
// then put one table row at a time to the address code, with a SCOPED_TRACE naming the row in a
// failure. The first group asks only whether an address lies in a list. The others pass peer,
// header and list together and compare the returned text, so the spelling of the chosen address
// counts as well as the choice. The tests share no state and open no connection.
std::vector<address_block_t> blocks(const std::vector<const char*>& texts) {
    std::vector<address_block_t> out;
    for (const char* text : texts) {
        address_block_t block;
        EXPECT_EQ(parse_address_block(text, &block), 0) << text;
        out.push_back(block);
    }
    return out;
}

TEST(AddressBlock, MembershipAtThePrefixEdges) {
    const auto trusted = blocks({"10.1.2.0/23", "2001:db8:ff00::/40", "192.0.2.7"});
    struct member_case_t {
        const char* address;
        bool in;
    };
    const member_case_t cases[] = {
        {"10.1.2.0", true},        {"10.1.3.255", true},       {"10.1.4.0", false},
        {"10.1.1.255", false},     {"192.0.2.7", true},        {"192.0.2.8", false},
        {"::ffff:10.1.2.9", true}, {"2001:db8:ff12::1", true}, {"2001:db8:fe00::1", false},
        {"::a01:209", false},  // an IPv6 address is not matched against IPv4 blocks
        {"not an address", false},
    };
    for (const member_case_t& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(address_in_blocks(c.address, trusted), c.in);
    }
    EXPECT_FALSE(address_in_blocks(nullptr, trusted));
}

TEST(ClientAddress, ForwardedForOnlyFromATrustedPeer) {
    const auto trusted = blocks({"127.0.0.0/8", "10.0.0.0/8"});
    struct choice_case_t {
        const char* name;
        const char* peer;
        const char* header;  // null: no header
        const char* client;
    };
    const choice_case_t cases[] = {
        {"untrusted peer", "198.51.100.1", "203.0.113.7", "198.51.100.1"},
        {"trusted peer, one entry", "127.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"trusted peer, no header", "127.0.0.1", nullptr, "127.0.0.1"},
        {"the rightmost untrusted entry", "127.0.0.1", "198.51.100.9, 203.0.113.5, 10.0.0.3",
         "203.0.113.5"},
        {"all entries trusted: the leftmost", "127.0.0.1", "10.0.0.4,10.0.0.3", "10.0.0.4"},
        {"canonical form", "127.0.0.1", "2001:DB8:0:0::1", "2001:db8::1"},
        {"mapped IPv4 in its dotted form", "127.0.0.1", "::ffff:203.0.113.9", "203.0.113.9"},
        {"spaces and tabs around entries", "127.0.0.1", " \t203.0.113.7 ", "203.0.113.7"},
        {"an entry that is not an address", "127.0.0.1", "203.0.113.7, unknown", "127.0.0.1"},
        {"an empty entry", "127.0.0.1", "203.0.113.7,", "127.0.0.1"},
        {"an empty header", "127.0.0.1", "", "127.0.0.1"},
        {"an entry with a port", "127.0.0.1", "203.0.113.7:4000", "127.0.0.1"},
        {"text that would forge a log line", "127.0.0.1", "1.2.3.4\n[ERROR] x", "127.0.0.1"},
    };
    for (const choice_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_client_address(c.peer, c.header, trusted), c.client);
    }
    // With an empty list even a loopback peer is untrusted, so its header is ignored.
    EXPECT_EQ(choose_client_address("127.0.0.1", "203.0.113.7", {}), "127.0.0.1");
}

TEST(ClientAddress, HeaderOfTooManyHopsIsNotUsed) {
    const auto trusted = blocks({"127.0.0.1"});
    std::string header = "203.0.113.1";
    // Adds .2 to .16, which makes 16 entries with the first one. A 17th makes the whole header
    // unusable: the answer falls back to the peer, not to the last untrusted entry.
    for (int i = 1; i < 16; ++i) header += ", 203.0.113." + std::to_string(i + 1);
    EXPECT_EQ(choose_client_address("127.0.0.1", header.c_str(), trusted), "203.0.113.16");
    header += ", 203.0.113.17";
    EXPECT_EQ(choose_client_address("127.0.0.1", header.c_str(), trusted), "127.0.0.1");
}

}  // namespace
