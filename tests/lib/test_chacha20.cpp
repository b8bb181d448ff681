// ChaCha20: the RFC 8439 vectors (tests/vectors/rfc8439_chacha20.csv), in place and out of place,
// and a seeded differential against OpenSSL's EVP_chacha20 across the four-block path's edges.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../lib/internal/chacha20.h"
#include "test_hex.h"
#include "vector_file.h"

using ostrel::internal::chacha20_block;
using ostrel::internal::chacha20_xor;

namespace {

struct rfc_row_t {
    std::string name;
    std::vector<uint8_t> key, nonce;
    uint32_t counter;
    std::vector<uint8_t> plaintext, ciphertext;
};

std::vector<rfc_row_t> rfc_rows() {
    std::vector<rfc_row_t> rows;
    for (const auto& f : read_vector_rows("rfc8439_chacha20.csv")) {
        EXPECT_EQ(f.size(), 6u);
        if (f.size() != 6) continue;
        rows.push_back({f[0], from_hex(f[1]), from_hex(f[2]), uint32_t(std::stoul(f[3])),
                        from_hex(f[4]), from_hex(f[5])});
    }
    EXPECT_EQ(rows.size(), 10u);
    return rows;
}

// OpenSSL's ChaCha20: a 16-byte IV of the 4-byte little-endian counter, then the 12-byte nonce.
std::vector<uint8_t> openssl_chacha20(const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& nonce, uint32_t counter,
                                      const std::vector<uint8_t>& in) {
    uint8_t iv[16];
    for (int i = 0; i < 4; ++i) iv[i] = uint8_t(counter >> (8 * i));
    std::memcpy(iv + 4, nonce.data(), 12);
    std::vector<uint8_t> out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
    if (!in.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size())), 1);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

}  // namespace

TEST(ChaCha20, Rfc8439Vectors) {
    for (const auto& r : rfc_rows()) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> out(r.plaintext.size());
        chacha20_xor(r.key.data(), r.nonce.data(), r.counter, r.plaintext.data(), out.data(),
                     out.size());
        EXPECT_EQ(to_hex(out), to_hex(r.ciphertext));
        std::vector<uint8_t> in_place = r.ciphertext;  // decryption is the same operation
        chacha20_xor(r.key.data(), r.nonce.data(), r.counter, in_place.data(), in_place.data(),
                     in_place.size());
        EXPECT_EQ(to_hex(in_place), to_hex(r.plaintext));
    }
}

TEST(ChaCha20, BlockFunctionGivesTheKeyStream) {
    for (const auto& r : rfc_rows()) {
        if (r.plaintext != std::vector<uint8_t>(64, 0)) continue;  // the block rows
        SCOPED_TRACE(r.name);
        uint8_t block[64];
        chacha20_block(r.key.data(), r.nonce.data(), r.counter, block);
        EXPECT_EQ(to_hex(block, sizeof block), to_hex(r.ciphertext));
    }
}

// Lengths around the one-block and four-block edges, then random ones, each with a random key,
// nonce and counter; also the same stream produced in two calls split at a block edge.
TEST(ChaCha20, MatchesOpenSslOnSeededInputs) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<size_t> lengths = {0, 1, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1024, 1090};
    for (int i = 0; i < 200; ++i) lengths.push_back(rng() % 3000);
    for (size_t n : lengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        const auto key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
        const uint32_t counter = rng() % 0xffff0000u;  // OpenSSL carries past 2^32 into the nonce
        const auto in = random_bytes(rng, n);
        std::vector<uint8_t> out(n);
        chacha20_xor(key.data(), nonce.data(), counter, in.data(), out.data(), n);
        ASSERT_EQ(to_hex(out), to_hex(openssl_chacha20(key, nonce, counter, in)));

        const size_t split = 64 * (rng() % (n / 64 + 1));
        std::vector<uint8_t> two(n);
        chacha20_xor(key.data(), nonce.data(), counter, in.data(), two.data(), split);
        chacha20_xor(key.data(), nonce.data(), counter + uint32_t(split / 64), in.data() + split,
                     two.data() + split, n - split);
        ASSERT_EQ(to_hex(two), to_hex(out)) << "split at " << split;
    }
}
