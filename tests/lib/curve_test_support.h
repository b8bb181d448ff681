// What the key tests share: secp256k1 constants (SEC 2) and a fixture that initialises the
// library around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nostr_common.h"
#include "test_hex.h"

// Secret keys 1 and 2, the group order n and its neighbour below.
inline const std::vector<uint8_t> KEY_ONE =
    from_hex("0000000000000000000000000000000000000000000000000000000000000001");
inline const std::vector<uint8_t> KEY_TWO =
    from_hex("0000000000000000000000000000000000000000000000000000000000000002");
inline const std::vector<uint8_t> ORDER =
    from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
inline const std::vector<uint8_t> ORDER_MINUS_1 =
    from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
// The x coordinate of the generator G.
inline const std::string G_X_HEX =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// Not the x coordinate of any curve point (the BIP-340 vector with "public key not on the curve").
inline const std::vector<uint8_t> X_OFF_CURVE =
    from_hex("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34");

// The library is initialised for each test and cleaned up after it.
struct initialised_library : ::testing::Test {
    void SetUp() override { ASSERT_EQ(nostr_init(), NOSTR_SUCCESS); }
    void TearDown() override { nostr_cleanup(); }
};
