// ChaCha20 (RFC 8439) in portable C++: a one-block function, and a four-block path that keeps four
// independent lanes per state word in the compiler's generic vectors (a plain struct elsewhere).
#include "chacha20.h"

#include <cstring>

#include "secure_zero.h"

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

// The twenty rounds (ten column and diagonal pairs) over a state of sixteen words or lanes.
#define CHACHA_ROUNDS(x)                     \
    for (int i = 0; i < 10; ++i) {           \
        CHACHA_QR(x[0], x[4], x[8], x[12]);  \
        CHACHA_QR(x[1], x[5], x[9], x[13]);  \
        CHACHA_QR(x[2], x[6], x[10], x[14]); \
        CHACHA_QR(x[3], x[7], x[11], x[15]); \
        CHACHA_QR(x[0], x[5], x[10], x[15]); \
        CHACHA_QR(x[1], x[6], x[11], x[12]); \
        CHACHA_QR(x[2], x[7], x[8], x[13]);  \
        CHACHA_QR(x[3], x[4], x[9], x[14]);  \
    }

// Twenty rounds over one state, then the feed-forward addition.
void chacha20_core(const uint32_t in[16], uint32_t out[16]) {
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    CHACHA_ROUNDS(x);
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

#if defined(__GNUC__)
// Four lanes of one state word: the compiler's generic vectors (SSE2 on x86-64, NEON on arm64).
typedef uint32_t lanes_t __attribute__((vector_size(16)));
inline lanes_t rotl(lanes_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline lanes_t splat(uint32_t v) { return lanes_t{v, v, v, v}; }
#else
// Elsewhere a plain struct of four lanes with the operators the rounds use.
struct lanes_t {
    uint32_t l[LANES];
    uint32_t& operator[](int i) { return l[i]; }
    uint32_t operator[](int i) const { return l[i]; }
};
inline lanes_t lanewise(lanes_t a, lanes_t b, uint32_t (*op)(uint32_t, uint32_t)) {
    for (int i = 0; i < LANES; ++i) a.l[i] = op(a.l[i], b.l[i]);
    return a;
}
inline lanes_t& operator+=(lanes_t& a, lanes_t b) {
    return a = lanewise(a, b, [](uint32_t x, uint32_t y) { return x + y; });
}
inline lanes_t& operator^=(lanes_t& a, lanes_t b) {
    return a = lanewise(a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}
inline lanes_t operator+(lanes_t a, lanes_t b) { return a += b; }
inline lanes_t rotl(lanes_t v, int n) {
    for (auto& x : v.l) x = rotl(x, n);
    return v;
}
inline lanes_t splat(uint32_t v) { return lanes_t{{v, v, v, v}}; }
#endif

// The four-lane state of blocks s[12] .. s[12]+3.
void chacha20_lanes(const uint32_t s[16], lanes_t (&start)[16]) {
    for (int w = 0; w < 16; ++w) start[w] = splat(s[w]);
    for (int l = 0; l < LANES; ++l) start[12][l] = s[12] + uint32_t(l);
}

// Four consecutive blocks of the state start XORed into 256 bytes of in. start and x belong to
// the caller, who wipes them once after the last call (they hold the key).
void chacha20_xor4(const lanes_t (&start)[16], const uint8_t* in, uint8_t* out, lanes_t (&x)[16]) {
    for (int w = 0; w < 16; ++w) x[w] = start[w];
    CHACHA_ROUNDS(x);
    for (int w = 0; w < 16; ++w) x[w] += start[w];
    for (int l = 0; l < LANES; ++l) {
        for (int w = 0; w < 16; ++w) {
            const size_t at = size_t(64 * l + 4 * w);
            store_le32(out + at, load_le32(in + at) ^ x[w][l]);
        }
    }
}

#undef CHACHA_ROUNDS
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
    lanes_t start[16], lanes[16];
    chacha20_init(s, key, nonce, counter);
    for (; len >= 64 * LANES; len -= 64 * LANES, in += 64 * LANES, out += 64 * LANES) {
        chacha20_lanes(s, start);
        chacha20_xor4(start, in, out, lanes);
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
    secure_zero(start, sizeof start);
    secure_zero(lanes, sizeof lanes);
    secure_zero(s, sizeof s);
}

}  // namespace ostrel::internal
