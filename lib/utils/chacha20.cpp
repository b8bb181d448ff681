// ChaCha20 (RFC 8439) in portable C++: a one-block function, and a four-block path written as
// four independent lanes per state word so that the compiler can keep them in vector registers.
#include "chacha20.h"

#include <cstring>

#include "sha256_internal.h"

namespace ostrel::internal {
namespace {

constexpr int LANES = 4;

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The initial state: "expand 32-byte k", key, counter, nonce.
void chacha20_init(uint32_t s[16], const uint8_t key[32], const uint8_t nonce[12],
                   uint32_t counter) {
    s[0] = 0x61707865;
    s[1] = 0x3320646e;
    s[2] = 0x79622d32;
    s[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key + 4 * i);
    s[12] = counter;
    for (int i = 0; i < 3; ++i) s[13 + i] = load_le32(nonce + 4 * i);
}

#define CHACHA_QR(a, b, c, d)        \
    a += b, d ^= a, d = rotl(d, 16); \
    c += d, b ^= c, b = rotl(b, 12); \
    a += b, d ^= a, d = rotl(d, 8);  \
    c += d, b ^= c, b = rotl(b, 7)

// Twenty rounds over one state, then the feed-forward addition.
void chacha20_core(const uint32_t in[16], uint32_t out[16]) {
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    for (int i = 0; i < 10; ++i) {
        CHACHA_QR(x[0], x[4], x[8], x[12]);
        CHACHA_QR(x[1], x[5], x[9], x[13]);
        CHACHA_QR(x[2], x[6], x[10], x[14]);
        CHACHA_QR(x[3], x[7], x[11], x[15]);
        CHACHA_QR(x[0], x[5], x[10], x[15]);
        CHACHA_QR(x[1], x[6], x[11], x[12]);
        CHACHA_QR(x[2], x[7], x[8], x[13]);
        CHACHA_QR(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// A quarter round applied to four lanes at once.
inline void quarter_lanes(uint32_t (&a)[LANES], uint32_t (&b)[LANES], uint32_t (&c)[LANES],
                          uint32_t (&d)[LANES]) {
    for (int l = 0; l < LANES; ++l) {
        CHACHA_QR(a[l], b[l], c[l], d[l]);
    }
}

// Four consecutive blocks (counters s[12] .. s[12]+3) XORed into 256 bytes of in. x is the
// caller's working state, wiped by the caller once after the last call.
void chacha20_xor4(const uint32_t s[16], const uint8_t* in, uint8_t* out,
                   uint32_t (&x)[16][LANES]) {
    for (int w = 0; w < 16; ++w) {
        for (int l = 0; l < LANES; ++l) x[w][l] = s[w];
    }
    for (int l = 0; l < LANES; ++l) x[12][l] = s[12] + uint32_t(l);
    for (int i = 0; i < 10; ++i) {
        quarter_lanes(x[0], x[4], x[8], x[12]);
        quarter_lanes(x[1], x[5], x[9], x[13]);
        quarter_lanes(x[2], x[6], x[10], x[14]);
        quarter_lanes(x[3], x[7], x[11], x[15]);
        quarter_lanes(x[0], x[5], x[10], x[15]);
        quarter_lanes(x[1], x[6], x[11], x[12]);
        quarter_lanes(x[2], x[7], x[8], x[13]);
        quarter_lanes(x[3], x[4], x[9], x[14]);
    }
    for (int l = 0; l < LANES; ++l) {
        for (int w = 0; w < 16; ++w) {
            const uint32_t k = x[w][l] + s[w] + (w == 12 ? uint32_t(l) : 0u);
            const size_t at = size_t(64 * l + 4 * w);
            store_le32(out + at, load_le32(in + at) ^ k);
        }
    }
}

#undef CHACHA_QR

}  // namespace

void chacha20_block(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                    uint8_t out[64]) noexcept {
    uint32_t s[16];
    uint32_t k[16];
    chacha20_init(s, key, nonce, counter);
    chacha20_core(s, k);
    for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, k[i]);
    secure_zero(s, sizeof s);
    secure_zero(k, sizeof k);
}

void chacha20_xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                  const uint8_t* in, uint8_t* out, size_t len) noexcept {
    uint32_t s[16];
    uint32_t lanes[16][LANES];
    chacha20_init(s, key, nonce, counter);
    for (; len >= 64 * LANES; len -= 64 * LANES, in += 64 * LANES, out += 64 * LANES) {
        chacha20_xor4(s, in, out, lanes);
        s[12] += LANES;
    }
    uint8_t block[64];
    while (len > 0) {
        uint32_t k[16];
        chacha20_core(s, k);
        for (int i = 0; i < 16; ++i) store_le32(block + 4 * i, k[i]);
        secure_zero(k, sizeof k);
        const size_t take = len < 64 ? len : 64;
        for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ block[i];
        in += take;
        out += take;
        len -= take;
        ++s[12];
    }
    secure_zero(block, sizeof block);
    secure_zero(lanes, sizeof lanes);
    secure_zero(s, sizeof s);
}

}  // namespace ostrel::internal
