// No secret outlives the call that handled it, neither in freed memory nor in the stack.
// Heap: after the derivations that feed secrets to HMAC (a hardened BIP-32 step, a master key
// from a seed, an RFC 6979 nonce) every block that malloc hands out for sizes 1 to 1024 is
// searched for any 8-byte window of the secret. Stack: a call's locals stay below its caller's
// frame until a later call of the same depth writes over them, so a probe called next from that
// same frame searches its own uninitialised array, which lies where the call's frames were.
// Each probe first finds a secret left on purpose. Needs the plain allocator and stack: this file
// is built without sanitizers (AddressSanitizer quarantines freed memory and moves locals).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nostr_common.h"
#include "nostr_nip19.h"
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
        GTEST_SKIP() << "a sanitizer's allocator does not hand freed blocks back and its stack "
                        "is not the plain one; these probes run in the plain build (tests/plain)";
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

// ---- the stack ----

constexpr size_t STACK_PROBE_BYTES = 32 * 1024;
constexpr char BECH32_CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// One form in which a secret may be left: its bytes, its 5-bit groups, its words reversed.
struct secret_image_t {
    const char* name;
    std::vector<uint8_t> bytes;
};

// Zeroes the STACK_PROBE_BYTES below the caller's frame.
__attribute__((noinline)) void clear_stack_below() {
    uint8_t area[STACK_PROBE_BYTES];
    std::memset(area, 0, sizeof area);
    __asm__ __volatile__("" : : "r"(area) : "memory");  // keeps the stores
}

// The name of the first image of which the STACK_PROBE_BYTES below the caller's frame hold a
// window, or nullptr.
__attribute__((noinline)) const char* stack_below_holds(const std::vector<secret_image_t>& images) {
    uint8_t area[STACK_PROBE_BYTES];
    __asm__ __volatile__("" : : "r"(area) : "memory");  // the bytes as the earlier calls left them
    for (const auto& image : images) {
        if (holds_window(area, sizeof area, image.bytes.data(), image.bytes.size())) {
            return image.name;
        }
    }
    return nullptr;
}

// One frame between the probe's caller and the code under test, so that the probe's own
// saved registers land in this frame and not on the locals under test.
template <typename Call>
__attribute__((noinline)) void run_in_own_frame(const Call& call) {
    call();
    __asm__ __volatile__("" : : : "memory");  // not a tail call: the frame stays
}

// Runs call one frame down, clears the stack below, runs call again and searches where its
// frames were: the name of the image found, or nullptr. The first run does the one-time work
// (the loader binds each symbol at its first call, and its resolver saves the vector registers,
// which may hold a caller's secret, on the stack). call must not hold the secret in a local.
template <typename Call>
__attribute__((noinline)) const char* left_on_stack(const Call& call,
                                                    const std::vector<secret_image_t>& images) {
    run_in_own_frame(call);
    clear_stack_below();
    run_in_own_frame(call);
    return stack_below_holds(images);
}

// The shape of the fault: a key copied to a local that is not wiped before return.
__attribute__((noinline)) void copy_key_unwiped(const uint8_t* key) {
    uint8_t copy[32];
    std::memcpy(copy, key, sizeof copy);
    __asm__ __volatile__("" : : "r"(copy) : "memory");  // keeps the copy
}

// The 5-bit groups of a Bech32 text's data part (checksum excluded), read from its characters.
std::vector<uint8_t> data_groups(const std::string& text) {
    const size_t separator = text.rfind('1');
    std::vector<uint8_t> groups;
    for (size_t i = separator + 1; i + 6 < text.size(); ++i) {
        groups.push_back(uint8_t(std::strchr(BECH32_CHARSET, text[i]) - BECH32_CHARSET));
    }
    return groups;
}

TEST_F(SecretResidue, StackProbeFindsAKeyLeftInAFrame) {
    uint8_t key[32];
    distinctive_key(3, key);
    const std::vector<secret_image_t> images = {{"key", {key, key + sizeof key}}};
    EXPECT_STREQ(left_on_stack([&] { copy_key_unwiped(key); }, images), "key");
    EXPECT_EQ(left_on_stack([] {}, images), nullptr);
}

// An nsec and its near misses: the key must not stay on the stack, in bytes or in 5-bit groups,
// whichever way decoding ends.
struct nsec_case_t {
    const char* name;
    const char* hrp;
    size_t payload;  // bytes of the key's stream that the text carries
    char last;       // replaces the text's last character, or 0
    bool entity;     // decoded by nostr_nip19_decode_entity, not nostr_nip19_decode
    int rc;
};
constexpr nsec_case_t NSEC_CASES[] = {
    {"an nsec", "nsec", 32, 0, false, 0},
    {"a payload one byte short", "nsec", 31, 0, false, -1},
    {"a payload one byte long", "nsec", 33, 0, false, -1},
    {"an unknown prefix", "nsek", 32, 0, false, -1},
    {"a wrong checksum", "nsec", 32, 'q', false, -1},
    {"a character outside the alphabet in the checksum", "nsec", 32, 'b', false, -1},
    {"an nsec given to the entity decoder", "nsec", 32, 0, true, -1},
};

TEST_F(SecretResidue, Nip19DecodeLeavesNoKeyOnTheStack) {
    uint8_t stream[33];
    distinctive_key(4, stream);
    stream[32] = 0x5a;
    for (const auto& c : NSEC_CASES) {
        SCOPED_TRACE(c.name);
        char buffer[128];
        ASSERT_GT(nostr_bech32_encode(c.hrp, stream, c.payload, buffer, sizeof buffer), 0);
        std::string text = buffer;
        if (c.last != 0) {
            text.back() = text.back() == c.last ? 'p' : c.last;
        }
        const std::vector<secret_image_t> images = {
            {"the key's bytes", {stream, stream + c.payload}},
            {"the key's 5-bit groups", data_groups(text)}};
        int rc = 1;
        char prefix[8];
        uint8_t bytes[32];
        nostr_nip19_entity_t entity;
        const char* found = left_on_stack(
            [&] {
                rc = c.entity ? nostr_nip19_decode_entity(text.c_str(), &entity)
                              : nostr_nip19_decode(text.c_str(), prefix, bytes);
            },
            images);
        EXPECT_EQ(rc, c.rc);
        EXPECT_STREQ(found, nullptr) << "left on the stack";
    }
}

TEST_F(SecretResidue, Rfc6979NonceLeavesNoCandidateOnTheStack) {
    uint8_t key[32];
    distinctive_key(5, key);
    uint8_t hash[32], k[32];
    for (size_t i = 0; i < sizeof hash; ++i) hash[i] = static_cast<uint8_t>(0xa5 ^ i);
    ASSERT_EQ(nostr_rfc6979_generate_k(key, hash, k), 0);
    // The nonce as bytes, and as a scalar's eight 32-bit words, least significant first: on a
    // little-endian machine those are the bytes reversed.
    std::vector<uint8_t> words(k, k + sizeof k);
    std::reverse(words.begin(), words.end());
    const std::vector<secret_image_t> images = {{"the key", {key, key + sizeof key}},
                                                {"the nonce", {k, k + sizeof k}},
                                                {"the nonce's words", words}};
    int rc = 1;
    uint8_t again[32];
    const char* found =
        left_on_stack([&] { rc = nostr_rfc6979_generate_k(key, hash, again); }, images);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(found, nullptr) << "left on the stack";
}

}  // namespace
