// Concurrent use after nostr_init: 16 threads run the hashes, HMAC, HKDF, PBKDF2, signing,
// verification, ECDH, RFC 6979, BIP-32 and the codecs at once and compare every result with
// the answer computed on one thread first. Built under ThreadSanitizer (make test-tsan),
// which reports any data race; the SHA path choice is reset first so that its lazy,
// first-use selection races too.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "nostr_common.h"
#include "nostr_secp256k1.h"
#include "sha256_internal.h"
#include "sha512_internal.h"
#include "utils.h"

namespace {

constexpr int THREADS = 16;
constexpr int ROUNDS = 8;
const char MNEMONIC[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Everything one round computes, compared bytewise as a whole.
struct answers_t {
    unsigned char sha256[32], sha512[64], hmac256[32], hmac512[64], hkdf[44], pbkdf2[64];
    unsigned char signature[64], public_key[32], shared[32], nonce[32], bip32_key[32];
    unsigned char decoded[32];
    int verified, mnemonic_ok;
};
static_assert(std::has_unique_object_representations_v<answers_t>, "no padding to compare");

// The inputs: a secret key, a peer's public key and a message, fixed for the whole test.
struct inputs_t {
    unsigned char key[32], peer[32], message[32];
};

inputs_t make_inputs() {
    inputs_t in;
    for (int i = 0; i < 32; ++i) {
        in.key[i] = static_cast<unsigned char>(i + 1);
        in.message[i] = static_cast<unsigned char>(0xa0 ^ i);
    }
    unsigned char peer_key[32];
    for (int i = 0; i < 32; ++i) peer_key[i] = static_cast<unsigned char>(0x40 + i);
    nostr_ec_public_key_from_private_key(peer_key, in.peer);
    return in;
}

int verify(const unsigned char* sig, const unsigned char* msg, const unsigned char* pub) {
    nostr_secp256k1_xonly_pubkey point;
    if (nostr_secp256k1_xonly_pubkey_parse(&point, pub) != 1) return -1;
    return nostr_secp256k1_schnorrsig_verify(sig, msg, &point);
}

answers_t compute(const inputs_t& in) {
    answers_t a;
    std::memset(&a, 0, sizeof a);
    const unsigned char* m = in.message;
    nostr_sha256(m, 32, a.sha256);
    nostr_sha512(m, 32, a.sha512);
    nostr_hmac_sha256(in.key, 32, m, 32, a.hmac256);
    nostr_hmac_sha512(in.key, 32, m, 32, a.hmac512);
    nostr_hkdf(m, 16, in.key, 32, m, 8, a.hkdf, sizeof a.hkdf);
    nostr_pbkdf2_hmac_sha512(in.key, 32, m, 32, 64, a.pbkdf2, sizeof a.pbkdf2);
    nostr_schnorr_sign(in.key, m, a.signature);
    nostr_ec_public_key_from_private_key(in.key, a.public_key);
    a.verified = verify(a.signature, m, a.public_key);
    ecdh_shared_secret(in.key, in.peer, a.shared);
    nostr_rfc6979_generate_k(in.key, m, a.nonce);
    nostr_bip32_key master, key;
    const uint32_t path[] = {0x80000000u | 44, 0x80000000u | 1237, 0x80000000u, 0, 7};
    nostr_bip32_key_from_seed(in.key, 32, &master);
    nostr_bip32_derive_path(&master, path, std::size(path), &key);
    std::memcpy(a.bip32_key, key.private_key, 32);
    char hex[65];
    nostr_bytes_to_hex(in.key, 32, hex);
    nostr_hex_to_bytes(hex, a.decoded, 32);
    a.mnemonic_ok = nostr_bip39_mnemonic_validate(MNEMONIC);
    return a;
}

TEST(Concurrency, SixteenThreadsAgreeWithOneThread) {
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    const inputs_t in = make_inputs();
    const answers_t expected = compute(in);
    ASSERT_EQ(expected.verified, 1);
    ASSERT_EQ(expected.mnemonic_ok, 0);

    ostrel::internal::sha256_select_path(ostrel::internal::sha256_path::automatic);
    ostrel::internal::sha512_select_path(ostrel::internal::sha512_path::automatic);
    std::atomic<int> mismatches{0};
    std::atomic<int> random_failures{0};
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < ROUNDS; ++round) {
                const answers_t got = compute(in);
                if (std::memcmp(&got, &expected, sizeof got) != 0) ++mismatches;
                unsigned char random[64];
                if (nostr_secp256k1_get_random_bytes(random, sizeof random) != 1) {
                    ++random_failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(random_failures.load(), 0);
    nostr_cleanup();
}

}  // namespace
