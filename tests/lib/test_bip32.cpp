// BIP-32 private derivation: the published vectors 1 to 3, hardened and normal steps checked
// against an HMAC-SHA512 of OpenSSL, the depth limit, seed lengths, misuse, and the NIP-06
// path from a mnemonic.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "curve_test_support.h"
#include "nostr_common.h"
#include "test_hex.h"
#include "utils.h"
#include "vector_file.h"

namespace {

using bytes = std::vector<uint8_t>;

// The hardened bit, combined with a step number by OR: H | 44 is 0x8000002C.
constexpr uint32_t H = 0x80000000u;
const std::string NIP06_PATH_TEXT = "m/44'/1237'/0'/0/0";

using Bip32 = initialised_library;

// "m/0'/1/2'" as indices, bit 31 set for hardened steps.
std::vector<uint32_t> parse_path(const std::string& text) {
    std::vector<uint32_t> path;
    // Dropping the leading "m" leaves "/0'/1/2'", whose first piece is empty and is skipped below.
    // A bare "m" therefore gives an empty path, which stands for the master key.
    std::istringstream in(text.substr(1));
    for (std::string step; std::getline(in, step, '/');) {
        if (step.empty()) continue;
        const bool hardened = step.back() == '\'';
        // stoul stops at the apostrophe, so "44'" reads as 44 before the hardened bit is added.
        path.push_back(uint32_t(std::stoul(step)) | (hardened ? H : 0));
    }
    return path;
}

std::string hex_of(const unsigned char* p, size_t n) { return to_hex(p, n); }

// Hashes the 33-byte compressed key and packs the first four digest bytes big-endian: 01 02 03 04
// becomes 0x01020304.
uint32_t sha256_fingerprint(const unsigned char* public_key) {
    unsigned char digest[32];
    SHA256(public_key, 33, digest);
    return (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) |
           digest[3];
}

nostr_bip32_key master_from_seed(const bytes& seed) {
    nostr_bip32_key master;
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A failure is
    // recorded, but the caller still gets the record.
    EXPECT_EQ(nostr_bip32_key_from_seed(seed.data(), seed.size(), &master), 0);
    return master;
}

// Columns 3, 4 and 5 of a row hold the private key, the chain code and the compressed public key
// in hex.
void expect_key_matches_row(const nostr_bip32_key& key, const std::vector<std::string>& row) {
    EXPECT_EQ(hex_of(key.private_key, 32), row[3]);
    EXPECT_EQ(hex_of(key.chain_code, 32), row[4]);
    EXPECT_EQ(hex_of(key.public_key, 33), row[5]);
}

// Every vector starts from its seed; vector 3's master key has a leading zero byte. The parent
// fingerprint is the first four bytes of SHA-256 of the
// parent's public key, not BIP-32's HASH160, so it is checked against that.
TEST_F(Bip32, PublishedVectors) {
    // Row order matters: a vector's master row must come before its other rows, and each of those
    // must be one step below the row before it, because master and parent are carried from row to
    // row.
    const auto rows = read_vector_rows("bip32.csv");
    // Without the count, an empty or shortened file would let the loop pass while checking little
    // or nothing.
    ASSERT_EQ(rows.size(), 14u);
    nostr_bip32_key master = {}, parent = {};
    for (const auto& row : rows) {
        SCOPED_TRACE("vector " + row[0] + " " + row[2]);
        const std::vector<uint32_t> path = parse_path(row[2]);
        // A master row starts a new vector. It is derived from the seed in column 1, has no
        // parent, so depth, fingerprint and child number are all zero, and it replaces the parent
        // left by the previous vector.
        if (path.empty()) {
            master = master_from_seed(from_hex(row[1]));
            expect_key_matches_row(master, row);
            EXPECT_EQ(master.depth, 0);
            EXPECT_EQ(master.parent_fingerprint, 0u);
            EXPECT_EQ(master.child_number, 0u);
            parent = master;
            continue;
        }
        nostr_bip32_key key;
        // The whole path is walked from the master, while the fingerprint below is checked against
        // the previous row's public key, so both routes must agree on the parent.
        ASSERT_EQ(nostr_bip32_derive_path(&master, path.data(), path.size(), &key), 0);
        expect_key_matches_row(key, row);
        EXPECT_EQ(key.depth, int32_t(path.size()));
        EXPECT_EQ(key.child_number, path.back());
        EXPECT_EQ(key.parent_fingerprint, sha256_fingerprint(parent.public_key));
        // One step from the previous row's key gives the same record.
        nostr_bip32_key step;
        ASSERT_EQ(nostr_bip32_derive_child(&parent, path.back(), &step), 0);
        // memcmp compares the whole record, so a difference in any field fails, including those
        // not checked one by one above.
        EXPECT_EQ(std::memcmp(&step, &key, sizeof key), 0);
        parent = key;
    }
}

// The child key by hand: IL added to the parent key mod n, IR the chain code, with the MAC
// over 0x00 || private key (hardened) or the compressed public key (normal), index big-endian.
TEST_F(Bip32, HardenedUsesPrivateKeyNormalUsesPublicKey) {
    const nostr_bip32_key master = master_from_seed(from_hex("000102030405060708090a0b0c0d0e0f"));
    // A separate context keeps the reference computation independent of the library's own state.
    secp256k1_context* ref = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const struct {
        const char* name;
        uint32_t index;
        bool hardened;
    } cases[] = {{"0x80000000", 0x80000000u, true},
                 {"0xFFFFFFFF", 0xFFFFFFFFu, true},
                 {"0x7FFFFFFF", 0x7FFFFFFFu, false},
                 {"0", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes data;
        if (c.hardened) {
            // The zero byte pads the 32-byte private key to the 33 bytes of a compressed public
            // key, so both forms give 33 + 4 = 37 bytes of MAC input.
            data.push_back(0x00);
            data.insert(data.end(), master.private_key, master.private_key + 32);
        } else {
            data.insert(data.end(), master.public_key, master.public_key + 33);
        }
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(c.index >> shift));
        unsigned char mac[64];
        unsigned int mac_len = 0;
        HMAC(EVP_sha512(), master.chain_code, 32, data.data(), data.size(), mac, &mac_len);
        unsigned char expected_key[32];
        std::memcpy(expected_key, master.private_key, 32);
        // The tweak is read from the first 32 bytes of mac only and added in place, which is why
        // expected_key starts as a copy of the parent key. The other half, at mac + 32, is the
        // expected chain code.
        ASSERT_EQ(secp256k1_ec_seckey_tweak_add(ref, expected_key, mac), 1);

        nostr_bip32_key child;
        ASSERT_EQ(nostr_bip32_derive_child(&master, c.index, &child), 0);
        EXPECT_EQ(hex_of(child.private_key, 32), hex_of(expected_key, 32));
        EXPECT_EQ(hex_of(child.chain_code, 32), hex_of(mac + 32, 32));
        EXPECT_EQ(child.child_number, c.index);
    }
    secp256k1_context_destroy(ref);
}

TEST_F(Bip32, SeedLengthBounds) {
    // One byte longer than the longest accepted seed, so the 65-byte case still points at real
    // memory. The accepted lengths are 16 to 64, with both ends and their outer neighbours tried.
    const bytes seed(65, 0x5c);
    const struct {
        size_t len;
        int rc;
    } cases[] = {{0, -1}, {15, -1}, {16, 0}, {64, 0}, {65, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        nostr_bip32_key master;
        EXPECT_EQ(nostr_bip32_key_from_seed(seed.data(), c.len, &master), c.rc);
    }
    nostr_bip32_key master;
    // Length 16 is valid in both calls, so only the null pointer can cause the refusal.
    EXPECT_EQ(nostr_bip32_key_from_seed(nullptr, 16, &master), -1);
    EXPECT_EQ(nostr_bip32_key_from_seed(seed.data(), 16, nullptr), -1);
}

// No key lies below depth 255; damaged depths outside 0..254 are refused as well.
TEST_F(Bip32, DepthLimit) {
    nostr_bip32_key parent = master_from_seed(bytes(32, 0x01));
    const struct {
        int32_t depth;
        int rc;
    } cases[] = {{253, 0}, {254, 0}, {255, -1}, {256, -1}, {INT32_MAX, -1}, {-1, -1}};
    // BIP-32 serialises depth in one byte, so 255 is the deepest key: a parent at 254 gives a
    // child at 255, and a parent at 255 is refused. Adding one to INT32_MAX would overflow, so the
    // limit has to be tested before the addition.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        // Only the depth is changed; the key material stays valid, so a refusal can come from
        // nothing else.
        parent.depth = c.depth;
        nostr_bip32_key child;
        ASSERT_EQ(nostr_bip32_derive_child(&parent, 7, &child), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(child.depth, c.depth + 1);
        }
    }
    // Through a path: from depth 254 one step works and a second is refused.
    parent.depth = 254;
    const uint32_t path[] = {1, 2};
    nostr_bip32_key key;
    ASSERT_EQ(nostr_bip32_derive_path(&parent, path, 1, &key), 0);
    EXPECT_EQ(key.depth, 255);
    // The first step reaches 255 and the second has nowhere to go, so the whole call fails even
    // though part of the path was possible.
    EXPECT_EQ(nostr_bip32_derive_path(&parent, path, 2, &key), -1);
}

TEST_F(Bip32, MisuseIsRefused) {
    const nostr_bip32_key master = master_from_seed(bytes(16, 0x22));
    const uint32_t path[] = {H};
    nostr_bip32_key key;
    EXPECT_EQ(nostr_bip32_derive_child(nullptr, 0, &key), -1);
    EXPECT_EQ(nostr_bip32_derive_child(&master, 0, nullptr), -1);
    EXPECT_EQ(nostr_bip32_derive_path(nullptr, path, 1, &key), -1);
    EXPECT_EQ(nostr_bip32_derive_path(&master, nullptr, 1, &key), -1);
    // An empty path is refused and does not return a copy of the master, which is why the vector
    // test handles "m" separately.
    EXPECT_EQ(nostr_bip32_derive_path(&master, path, 0, &key), -1);
    EXPECT_EQ(nostr_bip32_derive_path(&master, path, 1, nullptr), -1);
}

TEST_F(Bip32, OneStepPathEqualsDeriveChild) {
    const nostr_bip32_key master = master_from_seed(bytes(64, 0x33));
    for (uint32_t index : {0u, 1u, H, H | 44u}) {
        SCOPED_TRACE(index);
        nostr_bip32_key by_path, by_child;
        ASSERT_EQ(nostr_bip32_derive_path(&master, &index, 1, &by_path), 0);
        ASSERT_EQ(nostr_bip32_derive_child(&master, index, &by_child), 0);
        EXPECT_EQ(std::memcmp(&by_path, &by_child, sizeof by_path), 0);
    }
}

// Regression: deriving into the parent's own record zeroed the parent before reading it.
TEST_F(Bip32, DeriveChildInPlace) {
    const nostr_bip32_key master = master_from_seed(bytes(32, 0x44));
    // key starts as a copy of master and is then both input and output, while expected comes from
    // a call with separate records.
    nostr_bip32_key expected, key = master;
    ASSERT_EQ(nostr_bip32_derive_child(&master, H | 3, &expected), 0);
    ASSERT_EQ(nostr_bip32_derive_child(&key, H | 3, &key), 0);
    EXPECT_EQ(std::memcmp(&key, &expected, sizeof key), 0);
    // The same check through a path, with one hardened and one normal step, where walked is both
    // the starting key and the result.
    const uint32_t path[] = {H | 3, 5};
    nostr_bip32_key walked = master, reference;
    ASSERT_EQ(nostr_bip32_derive_path(&master, path, 2, &reference), 0);
    ASSERT_EQ(nostr_bip32_derive_path(&walked, path, 2, &walked), 0);
    EXPECT_EQ(std::memcmp(&walked, &reference, sizeof walked), 0);
}

TEST(Bip32NoContext, EveryOperationFails) {
    // This test uses TEST without the fixture, so nothing initialises the library first, and the
    // cleanup call makes sure no context remains.
    nostr_cleanup();
    const bytes seed(32, 0x55);
    nostr_bip32_key master = {}, key;
    // Private key 1 is a valid scalar, so the refusals cannot be blamed on a zero key.
    master.private_key[31] = 1;
    const uint32_t path[] = {0};
    EXPECT_EQ(nostr_bip32_key_from_seed(seed.data(), seed.size(), &key), -1);
    EXPECT_EQ(nostr_bip32_derive_child(&master, 0, &key), -1);
    EXPECT_EQ(nostr_bip32_derive_path(&master, path, 1, &key), -1);
}

// NIP-06: mnemonic, empty passphrase, m/44'/1237'/0'/0/0, then the x-only public key.
TEST_F(Bip32, Nip06PathFromMnemonic) {
    const struct {
        const char* mnemonic;
        const char* private_key;
        const char* public_key;
    } cases[] = {
        {"leader monkey parrot ring guide accident before fence cannon height naive bean",
         "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a",
         "17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917"},
        {"what bleak badge arrange retreat wolf trade produce cricket blur garlic valid proud "
         "rude strong choose busy staff weather area salt hollow arm fade",
         "c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add",
         "d41b22899549e1f3d335a31002cfd382174006e166d3e658e3a5eecdb6463573"},
    };
    // The path parses to 0x8000002C, 0x800004D5, 0x80000000, 0, 0: three hardened steps, then two
    // normal ones.
    const std::vector<uint32_t> path = parse_path(NIP06_PATH_TEXT);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mnemonic);
        ASSERT_EQ(nostr_bip39_mnemonic_validate(c.mnemonic), 0);
        unsigned char seed[64], pub[32];
        // The null passphrase stands for the empty one, and the 64-byte seed is the longest that
        // nostr_bip32_key_from_seed accepts.
        ASSERT_EQ(nostr_bip39_mnemonic_to_seed(c.mnemonic, nullptr, seed, 64), 0);
        nostr_bip32_key master, key;
        ASSERT_EQ(nostr_bip32_key_from_seed(seed, 64, &master), 0);
        ASSERT_EQ(nostr_bip32_derive_path(&master, path.data(), path.size(), &key), 0);
        EXPECT_EQ(hex_of(key.private_key, 32), c.private_key);
        // This gives the 32-byte x-only key, not the 33-byte compressed form held in
        // key.public_key.
        ASSERT_EQ(nostr_ec_public_key_from_private_key(key.private_key, pub), 0);
        EXPECT_EQ(hex_of(pub, 32), c.public_key);
    }
}

}  // namespace
