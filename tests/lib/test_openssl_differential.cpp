// Differential test of the hashes, MACs and KDFs against an independent implementation, OpenSSL's
// libcrypto: random inputs of every length from 0 to 300 bytes for SHA-256 (both block functions),
// SHA-512 (every build of its block function), HMAC-SHA256/512 (keys of 0 to 300 bytes, block sizes
// +-1 included), HKDF-SHA256 and PBKDF2-HMAC-SHA512 with small iteration counts. The seed is
// printed; set OSTREL_DIFF_SEED to replay a run.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "../../lib/internal/sha256_internal.h"
#include "../../lib/internal/sha512_internal.h"
#include "test_hex.h"
#include "utils.h"

namespace {

using ostrel::internal::sha256_path;

// 300 is 4*64+44 and also 2*128+44, so lengths 0 to 300 pass through each position within a
// SHA-256 block and a SHA-512 block, padding spill-over included. The loops use <=, so 300 itself
// is tested.
constexpr size_t MAX_LEN = 300;

// The local static is initialised once, so the tests of one process share a seed even when it
// comes from random_device.
uint64_t test_seed() {
    static const uint64_t seed = [] {
        // Base 0 accepts the decimal form that SetUp prints as well as 0x-prefixed hex. Text that
        // is not a number parses as 0, which is then simply the seed.
        if (const char* s = std::getenv("OSTREL_DIFF_SEED"))
            return uint64_t(std::strtoull(s, nullptr, 0));
        std::random_device rd;
        // random_device yields 32-bit values, so two draws are joined to fill the 64 bits.
        return (uint64_t(rd()) << 32) | rd();
    }();
    return seed;
}

// Fixture for all the comparisons. It seeds the generator before each test and afterwards undoes a
// forced SHA-256 path, because that choice lives in the library and would carry over into the next
// test.
class Differential : public ::testing::Test {
protected:
    void SetUp() override {
        const uint64_t seed = test_seed();
        // Printed before any input is drawn, and flushed by endl, so the seed is in the log even
        // if the test crashes.
        std::cout << "differential seed: OSTREL_DIFF_SEED=" << seed << std::endl;
        RecordProperty("seed", std::to_string(seed));
        // Each test mixes its own name into the seed so tests are independent of their order.
        std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32),
                          uint32_t(std::hash<std::string>{}(
                              ::testing::UnitTest::GetInstance()->current_test_info()->name()))};
        // The name is mixed in through std::hash, whose values depend on the standard library, so
        // a seed replays the same inputs only with the same library implementation.
        rng_.seed(seq);
    }
    // Runs after a failed ASSERT too, which leaves the test body early while a path is still
    // forced.
    void TearDown() override { ostrel::internal::sha256_select_path(sha256_path::automatic); }

    // Uses one generator draw per byte and keeps its low 8 bits, so n draws are consumed.
    std::vector<uint8_t> random_bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng_());
        // Keep a valid pointer for zero-length inputs (the library refuses null).
        v.reserve(1);
        // A returned local is moved or elided, so the reserved buffer travels with it. A copy of
        // an empty vector could have a null data() again.
        return v;
    }

    // Shared by random_bytes and by the tests' own draws of lengths and counts. Adding or
    // reordering a draw changes all later inputs of that test for a given seed.
    std::mt19937_64 rng_;
};

std::string ossl_digest(const EVP_MD* md, const std::vector<uint8_t>& in) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The call sets
    // len, so one helper serves 32-byte and 64-byte digests.
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out, &len, md, nullptr), 1);
    return to_hex(out, len);
}

std::string ossl_hmac(const EVP_MD* md, const std::vector<uint8_t>& key,
                      const std::vector<uint8_t>& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Gives a zero-length key a non-null address without relying on what data() returns for an
    // empty vector.
    static const unsigned char empty = 0;
    EXPECT_NE(HMAC(md, key.empty() ? &empty : key.data(), int(key.size()), data.data(), data.size(),
                   out, &len),
              nullptr);
    return to_hex(out, len);
}

// Runs HKDF through the provider interface. No mode parameter is set, so OpenSSL uses its default
// of extract followed by expand, which is what nostr_hkdf is compared with.
std::string ossl_hkdf(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& ikm,
                      const std::vector<uint8_t>& info, size_t out_len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be dropped at once.
    EVP_KDF_free(kdf);
    static unsigned char empty = 0;
    // A writable array because the constructor takes a non-const char pointer. The length 0 passed
    // with it means the string is measured up to its terminator.
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker. The entries point at the caller's
    // buffers and copy nothing, so those must live until the derive call.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, ikm.empty() ? &empty : const_cast<uint8_t*>(ikm.data()), ikm.size());
    // Leaving out an empty salt does not change the result: HKDF then uses a block of zeros, and
    // HMAC pads an empty key with zeros to the same block. A missing info likewise equals an empty
    // one.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
    if (!info.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    std::vector<uint8_t> out(out_len);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    return to_hex(out);
}

TEST_F(Differential, Sha256EveryLengthBothPaths) {
    for (sha256_path path : {sha256_path::portable, sha256_path::shani}) {
        if (!ostrel::internal::sha256_select_path(path)) continue;  // no SHA-NI on this CPU
        for (size_t len = 0; len <= MAX_LEN; ++len) {
            const auto in = random_bytes(len);
            unsigned char d[32];
            ASSERT_EQ(nostr_sha256(in.data(), in.size(), d), 0);
            ASSERT_EQ(to_hex(d, 32), ossl_digest(EVP_sha256(), in))
                << "length " << len << (path == sha256_path::shani ? " (SHA-NI)" : " (portable)");
            // Streaming in random pieces.
            nostr_sha256_ctx ctx;
            nostr_sha256_init(&ctx);
            // Each piece is 1 to 100 bytes, so the loop always advances and a piece may stay
            // inside a block or cross one or two block edges. For len 0 no update happens and
            // final follows init directly.
            for (size_t i = 0; i < len;) {
                const size_t piece = std::min<size_t>(len - i, 1 + rng_() % 100);
                ASSERT_EQ(nostr_sha256_update(&ctx, in.data() + i, piece), 0);
                i += piece;
            }
            ASSERT_EQ(nostr_sha256_final(&ctx, d), 0);
            ASSERT_EQ(to_hex(d, 32), ossl_digest(EVP_sha256(), in)) << "streaming, length " << len;
        }
    }
}

TEST_F(Differential, Sha512EveryLengthEveryPath) {
    using ostrel::internal::sha512_path;
    for (sha512_path path : {sha512_path::scalar, sha512_path::sse2, sha512_path::avx_bmi2}) {
        if (!ostrel::internal::sha512_select_path(path)) continue;  // not on this CPU
        for (size_t len = 0; len <= MAX_LEN; ++len) {
            const auto in = random_bytes(len);
            unsigned char d[64];
            ASSERT_EQ(nostr_sha512(in.data(), in.size(), d), 0);
            ASSERT_EQ(to_hex(d, 64), ossl_digest(EVP_sha512(), in))
                << "length " << len << " path " << int(path);
        }
    }
    // The fixture's TearDown resets only the SHA-256 choice, so the SHA-512 one is put back here.
    ostrel::internal::sha512_select_path(sha512_path::automatic);
}

TEST_F(Differential, HmacEveryKeyAndDataLength) {
    for (size_t len = 0; len <= MAX_LEN; ++len) {
        // Key of this length with random data, and data of this length with a random key.
        const auto key = random_bytes(len);
        // The modulus 301 gives lengths 0 to 300, both ends included.
        const auto data = random_bytes(rng_() % (MAX_LEN + 1));
        const auto key2 = random_bytes(rng_() % (MAX_LEN + 1));
        const auto data2 = random_bytes(len);
        // The pairs hold pointers so the vectors are not copied. Each length is thus used once as
        // a key length and once as a data length.
        for (const auto& [k, d] : {std::pair{&key, &data}, std::pair{&key2, &data2}}) {
            // Sized for SHA-512. HMAC-SHA256 fills only the first 32 bytes, and only those are
            // compared.
            unsigned char mac[64];
            ASSERT_EQ(nostr_hmac_sha256(k->data(), k->size(), d->data(), d->size(), mac), 0);
            ASSERT_EQ(to_hex(mac, 32), ossl_hmac(EVP_sha256(), *k, *d))
                << "HMAC-SHA256 key " << k->size() << " data " << d->size();
            ASSERT_EQ(nostr_hmac_sha512(k->data(), k->size(), d->data(), d->size(), mac), 0);
            ASSERT_EQ(to_hex(mac, 64), ossl_hmac(EVP_sha512(), *k, *d))
                << "HMAC-SHA512 key " << k->size() << " data " << d->size();
        }
    }
}

TEST_F(Differential, HmacBlockSizeKeys) {
    // HMAC hashes a key that is longer than the block and zero-pads a shorter one. The block is 64
    // bytes for SHA-256 and 128 for SHA-512, so a 65-byte key is hashed by the first and padded by
    // the second.
    for (size_t len : {63, 64, 65, 127, 128, 129}) {
        for (int round = 0; round < 20; ++round) {
            const auto key = random_bytes(len);
            const auto data = random_bytes(rng_() % 200);
            unsigned char mac[64];
            ASSERT_EQ(nostr_hmac_sha256(key.data(), key.size(), data.data(), data.size(), mac), 0);
            ASSERT_EQ(to_hex(mac, 32), ossl_hmac(EVP_sha256(), key, data)) << len;
            ASSERT_EQ(nostr_hmac_sha512(key.data(), key.size(), data.data(), data.size(), mac), 0);
            ASSERT_EQ(to_hex(mac, 64), ossl_hmac(EVP_sha512(), key, data)) << len;
        }
    }
}

TEST_F(Differential, HkdfEveryLength) {
    for (size_t len = 0; len <= MAX_LEN; ++len) {
        const auto ikm = random_bytes(len);
        const auto salt = random_bytes(rng_() % (MAX_LEN + 1));
        const auto info = random_bytes(rng_() % (MAX_LEN + 1));
        // 1 to 600 bytes. 600 needs 19 expand steps of 32 bytes with the last one cut short, well
        // below HKDF's limit of 255 steps.
        const size_t out_len = 1 + rng_() % 600;
        std::vector<uint8_t> okm(out_len);
        ASSERT_EQ(nostr_hkdf(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(),
                             info.size(), okm.data(), out_len),
                  0);
        ASSERT_EQ(to_hex(okm), ossl_hkdf(salt, ikm, info, out_len))
            << "ikm " << len << " salt " << salt.size() << " info " << info.size() << " okm "
            << out_len;
    }
}

TEST_F(Differential, Pbkdf2EveryLength) {
    for (size_t len = 0; len <= MAX_LEN; ++len) {
        const auto password = random_bytes(len);
        const auto salt = random_bytes(rng_() % (MAX_LEN + 1));
        // 1 to 8. With a single iteration the output is the first HMAC alone, with nothing XORed
        // onto it.
        const int iterations = 1 + int(rng_() % 8);
        // 64, 128 or 192 bytes, so one to three whole SHA-512 output blocks, each with its own
        // block index.
        const size_t out_len = 64 * (1 + rng_() % 3);
        std::vector<uint8_t> ours(out_len), theirs(out_len);
        ASSERT_EQ(nostr_pbkdf2_hmac_sha512(password.data(), password.size(), salt.data(),
                                           salt.size(), iterations, ours.data(), out_len),
                  0);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                                    int(password.size()), salt.data(), int(salt.size()), iterations,
                                    EVP_sha512(), int(out_len), theirs.data()),
                  1);
        ASSERT_EQ(to_hex(ours), to_hex(theirs))
            << "password " << len << " salt " << salt.size() << " iterations " << iterations;
    }
}

}  // namespace
