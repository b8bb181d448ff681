// The cache of parsed public keys gives what the library's parse gives, for keys that share a
// slot and for keys that are not on the curve, which are never kept.
#include <gtest/gtest.h>
#include <nostr_common.h>
#include <nostr_secp256k1.h>

#include <array>
#include <cstring>
#include <vector>

#include "events/pubkey_cache.h"

namespace {

using key_bytes_t = std::array<unsigned char, 32>;

class PubkeyCache : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(nostr_init(), 0); }
    void TearDown() override { nostr_cleanup(); }
};

// The x-only public key of the secret key whose last bytes are n.
key_bytes_t xonly_of(unsigned n) {
    unsigned char seckey[32] = {};
    seckey[30] = static_cast<unsigned char>(n >> 8);
    seckey[31] = static_cast<unsigned char>(n);
    nostr_secp256k1_keypair keypair;
    nostr_secp256k1_xonly_pubkey pubkey;
    key_bytes_t bytes{};
    EXPECT_EQ(nostr_secp256k1_keypair_create(&keypair, seckey), 1);
    EXPECT_EQ(nostr_secp256k1_keypair_xonly_pub(&pubkey, &keypair), 1);
    EXPECT_EQ(nostr_secp256k1_xonly_pubkey_serialize(bytes.data(), &pubkey), 1);
    return bytes;
}

// The slot a key falls in: the cache's mask of its first two bytes.
unsigned slot_of(const key_bytes_t& key) { return ((key[0] << 8) | key[1]) & 1023; }

void expect_parsed_as_the_library_does(const key_bytes_t& key) {
    nostr_secp256k1_xonly_pubkey cached, direct;
    ASSERT_EQ(parse_pubkey_cached(&cached, key.data()), 1);
    ASSERT_EQ(nostr_secp256k1_xonly_pubkey_parse(&direct, key.data()), 1);
    EXPECT_EQ(std::memcmp(cached.data, direct.data, sizeof cached.data), 0);
}

TEST_F(PubkeyCache, KeysSharingASlotEachParseAsTheirOwn) {
    // Two keys of one slot, found among the first few hundred secret keys.
    std::vector<key_bytes_t> seen(1024);
    std::vector<bool> taken(1024, false);
    key_bytes_t first{}, second{};
    bool found = false;
    for (unsigned n = 1; n < 2000 && !found; ++n) {
        const key_bytes_t key = xonly_of(n);
        const unsigned slot = slot_of(key);
        if (taken[slot]) {
            first = seen[slot];
            second = key;
            found = true;
        }
        seen[slot] = key;
        taken[slot] = true;
    }
    ASSERT_TRUE(found);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        expect_parsed_as_the_library_does(first);
        expect_parsed_as_the_library_does(second);
        expect_parsed_as_the_library_does(second);  // now from the cache
    }
}

TEST_F(PubkeyCache, KeysOffTheCurveAreRefusedEveryTime) {
    key_bytes_t beyond_the_field{};
    beyond_the_field.fill(0xff);  // x >= p
    nostr_secp256k1_xonly_pubkey pubkey;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(parse_pubkey_cached(&pubkey, beyond_the_field.data()), 0);
    }
    const key_bytes_t valid = xonly_of(7);
    expect_parsed_as_the_library_does(valid);
    expect_parsed_as_the_library_does(valid);
}

}  // namespace
