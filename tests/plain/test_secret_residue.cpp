// Freed memory holds no secret after the derivations that feed secrets to HMAC: a hardened
// BIP-32 step (0x00 || parent key || index), a master key from a seed, an RFC 6979 nonce
// (V || 0x00 || key || h1). Every block that malloc hands out for sizes 1 to 1024 is searched
// for any 8-byte window of the secret; a positive control first shows that the probe finds a
// secret left in a freed block. Needs the plain allocator: this file is built without
// sanitizers (AddressSanitizer quarantines freed memory, so the probe would pass trivially).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nostr_common.h"
#include "utils.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define OSTREL_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZED_ALLOCATOR 1
#endif

namespace {

constexpr size_t WINDOW = 8;
constexpr size_t MAX_PROBE_SIZE = 1024;
constexpr int BLOCKS_PER_SIZE = 4;

// True when some WINDOW consecutive bytes of secret[0..len) occur in p[0..n).
bool holds_window(const uint8_t* p, size_t n, const uint8_t* secret, size_t len) {
    for (size_t s = 0; s + WINDOW <= len; ++s) {
        if (memmem(p, n, secret + s, WINDOW) != nullptr) return true;
    }
    return false;
}

// Takes every free block of each size (several per size, so that each size class's cache
// is drained), searches each whole usable block, and only then frees them all.
bool heap_holds(const uint8_t* secret, size_t len) {
    std::vector<void*> blocks;
    blocks.reserve(MAX_PROBE_SIZE * BLOCKS_PER_SIZE);
    bool found = false;
    for (size_t size = 1; size <= MAX_PROBE_SIZE; ++size) {
        for (int j = 0; j < BLOCKS_PER_SIZE; ++j) {
            void* p = std::malloc(size);
            if (p == nullptr) continue;
            blocks.push_back(p);
            found = found || holds_window(static_cast<const uint8_t*>(p), malloc_usable_size(p),
                                          secret, len);
        }
    }
    for (void* p : blocks) std::free(p);
    return found;
}

// A secret key that no test data or libsecp256k1 table contains by chance, one per tag. Each
// test has its own (the control leaves its key in freed memory on purpose) and keeps it on
// the stack: a copy of its own in freed memory would be found too.
void distinctive_key(uint64_t tag, uint8_t key[32]) {
    uint64_t x = 0x9e3779b97f4a7c15ULL * (tag + 1);  // xorshift64*: windows of two tags differ
    for (size_t i = 0; i < 32; ++i) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        key[i] = static_cast<uint8_t>((x * 0x2545f4914f6cdd1dULL) >> 56);
    }
}

class SecretResidue : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(OSTREL_SANITIZED_ALLOCATOR)
        GTEST_SKIP() << "a sanitizer's allocator does not hand freed blocks back; this probe "
                        "runs in the plain build (tests/plain)";
#endif
        ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    }
    void TearDown() override { nostr_cleanup(); }
};

TEST_F(SecretResidue, ProbeFindsASecretLeftInAFreedBlock) {
    uint8_t key[32];
    distinctive_key(1, key);
    // The shape of the fault: key pad || 0x00 || key || index, freed with only the pad wiped.
    auto* block = static_cast<uint8_t*>(std::malloc(128 + 37));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0, 128 + 37);
    std::memcpy(block + 128 + 1, key, sizeof key);
    __asm__ __volatile__("" : : "r"(block) : "memory");  // keeps the stores and the block
    std::free(block);
    EXPECT_TRUE(heap_holds(key, sizeof key));
}

TEST_F(SecretResidue, HardenedBip32StepLeavesNoParentKey) {
    uint8_t seed[32];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<uint8_t>(0xc1 ^ (7 * i));
    nostr_bip32_key master;
    ASSERT_EQ(nostr_bip32_key_from_seed(seed, sizeof seed, &master), 0);
    EXPECT_FALSE(heap_holds(seed, sizeof seed)) << "seed left in freed memory";
    nostr_bip32_key child;
    ASSERT_EQ(nostr_bip32_derive_child(&master, 0x80000000u | 44, &child), 0);
    EXPECT_FALSE(heap_holds(master.private_key, 32)) << "parent key left in freed memory";
    nostr_bip32_key grandchild;
    ASSERT_EQ(nostr_bip32_derive_child(&child, 0x80000000u | 1237, &grandchild), 0);
    EXPECT_FALSE(heap_holds(child.private_key, 32)) << "child key left in freed memory";
}

TEST_F(SecretResidue, Rfc6979NonceLeavesNoKey) {
    uint8_t key[32];
    distinctive_key(2, key);
    uint8_t hash[32], k[32];
    for (size_t i = 0; i < sizeof hash; ++i) hash[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(nostr_rfc6979_generate_k(key, hash, k), 0);
    EXPECT_FALSE(heap_holds(key, sizeof key)) << "key left in freed memory";
    EXPECT_FALSE(heap_holds(k, sizeof k)) << "nonce left in freed memory";
}

}  // namespace
