// SHA-512 (FIPS 180-4): the block function sha512_transform with the round constants K512, the
// internal streaming state and the one-shot nostr_sha512. The block function has three builds of
// the same rounds: plain C++ (the message schedule in a 16-word ring), and on x86-64 the schedule
// two words at a time in SSE registers, for the baseline ISA and with AVX+BMI2; cpuid picks one at
// first use.
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "byte_order.h"
#include "secure_zero.h"
#include "sha512_internal.h"
#include "utils.h"

namespace ostrel::internal {

namespace {

// Round t adds K512[t]. The SSE code reads the table two entries at a time with unaligned loads,
// so it needs no special alignment.
constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// n must lie in 1..63: with n = 0 the left shift would be by 64, which is undefined. The callers
// below pass constants from 1 to 61.
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
inline uint64_t big_sigma0(uint64_t x) { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
inline uint64_t big_sigma1(uint64_t x) { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
inline uint64_t small_sigma0(uint64_t x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
inline uint64_t small_sigma1(uint64_t x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }
// Takes the bit of y where x is 1 and of z where x is 0, without needing the complement of x.
inline uint64_t ch(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }
// In this form the compiler reuses x ^ y of one round as y ^ z of the next.
inline uint64_t maj(uint64_t x, uint64_t y, uint64_t z) { return y ^ ((x ^ y) & (y ^ z)); }

#define OSTREL_ALWAYS_INLINE inline __attribute__((always_inline))

// Writes only d and h. Instead of moving eight variables, the next round is called with the names
// shifted by one: h now holds the new a and d the new e, so the next call starts (h, a, b, c, d,
// ...). After eight rounds the names line up again. wk must be evaluated exactly once, because the
// scalar path passes an expression that also updates the ring.
#define OSTREL_SHA512_ROUND(a, b, c, d, e, f, g, h, wk)             \
    do {                                                            \
        const uint64_t t1 = h + big_sigma1(e) + ch(e, f, g) + (wk); \
        const uint64_t t2 = big_sigma0(a) + maj(a, b, c);           \
        d += t1;                                                    \
        h = t1 + t2;                                                \
    } while (0)

// ---- scalar: the message schedule in a 16-word ring, expanded inside the rounds ----

#define OSTREL_SHA512_EIGHT(i, W)                                      \
    OSTREL_SHA512_ROUND(a, b, c, d, e, f, g, h, K512[(i) + 0] + W(0)); \
    OSTREL_SHA512_ROUND(h, a, b, c, d, e, f, g, K512[(i) + 1] + W(1)); \
    OSTREL_SHA512_ROUND(g, h, a, b, c, d, e, f, K512[(i) + 2] + W(2)); \
    OSTREL_SHA512_ROUND(f, g, h, a, b, c, d, e, K512[(i) + 3] + W(3)); \
    OSTREL_SHA512_ROUND(e, f, g, h, a, b, c, d, K512[(i) + 4] + W(4)); \
    OSTREL_SHA512_ROUND(d, e, f, g, h, a, b, c, K512[(i) + 5] + W(5)); \
    OSTREL_SHA512_ROUND(c, d, e, f, g, h, a, b, K512[(i) + 6] + W(6)); \
    OSTREL_SHA512_ROUND(b, c, d, e, f, g, h, a, K512[(i) + 7] + W(7))

// message holds words already in host order and is left unchanged; the ring is a local copy
// because the later rounds overwrite it.
void words_scalar(uint64_t state[8], const uint64_t message[16]) {
    uint64_t w[16];
    std::memcpy(w, message, sizeof w);
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];

#define OSTREL_W0(j) w[j]
#define OSTREL_W1(j) w[8 + (j)]
    // The first 16 rounds use the message words as they are, so these two macros only read the
    // ring.
    OSTREL_SHA512_EIGHT(0, OSTREL_W0);
    OSTREL_SHA512_EIGHT(8, OSTREL_W1);
#undef OSTREL_W0
#undef OSTREL_W1
// Slot t & 15 still holds W[t-16], and adding the other terms turns it into W[t]. Modulo 16, the
// offsets +14, +9 and +1 mean t-2, t-7 and t-15. For t = 16 this is w[0] += small_sigma1(w[14]) +
// w[9] + small_sigma0(w[1]). Each slot must be updated once per pass and in ascending order, since
// later words use earlier results: W[31] reads the new W[16] from w[0].
#define OSTREL_WX(j)                                                                              \
    (w[(base + (j)) & 15] += small_sigma1(w[(base + (j) + 14) & 15]) + w[(base + (j) + 9) & 15] + \
                             small_sigma0(w[(base + (j) + 1) & 15]))
    // Four passes of 16 rounds cover rounds 16 to 79. base is a constant in each half, so the ring
    // indexes can be worked out at compile time.
    for (int i = 16; i < 80; i += 16) {
        {
            const int base = 0;
            OSTREL_SHA512_EIGHT(i, OSTREL_WX);
        }
        {
            const int base = 8;
            OSTREL_SHA512_EIGHT(i + 8, OSTREL_WX);
        }
    }
#undef OSTREL_WX

    // The state from before the block is added back modulo 2^64, which chains this block to the
    // ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Reads the raw block as big-endian words, then runs the same rounds as the words entry.
void block_scalar(uint64_t state[8], const uint8_t block[128]) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be64(block + 8 * i);
    words_scalar(state, w);
}

#if defined(__x86_64__)

// ---- x86-64: the same rounds, with the message schedule two words at a time in SSE registers,
// computed for the next 16 rounds while the scalar rounds run (SSE2 is part of x86-64). The
// body is compiled twice: for the x86-64 baseline and with AVX and BMI2 (VEX encoding and
// rorx), chosen with cpuid at first use.

OSTREL_ALWAYS_INLINE __m128i vrotr(__m128i x, int n) {
    // SSE and AVX have no 64-bit rotate, so it is made of two shifts.
    return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}
// Words 1 and 2 of the four words lo:hi.
OSTREL_ALWAYS_INLINE __m128i middle(__m128i lo, __m128i hi) {
    // The schedule needs pairs that start at an odd word, such as W[t-15] and W[t-14], while the
    // registers hold pairs starting at an even one. From (W0, W1) and (W2, W3) this takes (W1,
    // W2). The casts only change the type, not the bits.
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 1));
}

// X[j] holds W[t-16], W[t-15] for the pair t = 16 * group + 2j; it becomes W[t], W[t+1], and
// W + K of the pair goes to next.
#define OSTREL_SHA512_SCHED(j)                                                                  \
    do {                                                                                        \
        const __m128i w15 = middle(x[j], x[((j) + 1) & 7]);                                     \
        const __m128i w7 = middle(x[((j) + 4) & 7], x[((j) + 5) & 7]);                          \
        const __m128i w2 = x[((j) + 7) & 7];                                                    \
        const __m128i s1 =                                                                      \
            _mm_xor_si128(_mm_xor_si128(vrotr(w2, 19), vrotr(w2, 61)), _mm_srli_epi64(w2, 6));  \
        const __m128i s0 =                                                                      \
            _mm_xor_si128(_mm_xor_si128(vrotr(w15, 1), vrotr(w15, 8)), _mm_srli_epi64(w15, 7)); \
        x[j] = _mm_add_epi64(_mm_add_epi64(s1, w7), _mm_add_epi64(s0, x[j]));                   \
        _mm_store_si128(                                                                        \
            reinterpret_cast<__m128i*>(next + 2 * (j)),                                         \
            _mm_add_epi64(x[j],                                                                 \
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(knext + 2 * (j))))); \
    } while (0)

// load(i) must return message words 2i and 2i+1 in host order, the lower index in the low lane.
// The function is forced inline so that each caller compiles its own copy under that caller's
// target attributes.
template <class Load>
OSTREL_ALWAYS_INLINE void rounds_sse(uint64_t state[8], Load load) {
    // One half feeds the current 16 rounds while the other is filled with W + K for the next 16;
    // the halves swap each group. The alignment is required by the aligned stores.
    alignas(16) uint64_t wk[2][16];
    __m128i x[8];
    for (int i = 0; i < 8; ++i) {
        x[i] = load(i);
        _mm_store_si128(
            reinterpret_cast<__m128i*>(wk[0] + 2 * i),
            _mm_add_epi64(x[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K512 + 2 * i))));
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Five groups of 16 make the 80 rounds. Group 0 consumes wk[0], filled above, and fills wk[1]
    // for group 1.
    for (int group = 0; group < 5; ++group) {
        const uint64_t* cur = wk[group & 1];
        uint64_t* next = wk[(group + 1) & 1];
        // In the last group this points just past the table. It is never read there, because more
        // is false.
        const uint64_t* knext = K512 + 16 * (group + 1);
        const bool more = group < 4;
        OSTREL_SHA512_ROUND(a, b, c, d, e, f, g, h, cur[0]);
        OSTREL_SHA512_ROUND(h, a, b, c, d, e, f, g, cur[1]);
        // The schedule steps write to next and x but not to cur, so they can sit between rounds
        // without changing them. Their own order matters: step j reads x[(j + 7) & 7], which the
        // step before has just renewed. In group 0, step 0 makes W[16] and W[17] from x[7] =
        // W[14], W[15], and step 1 then needs that result as W[t-2] for t = 18.
        if (more) OSTREL_SHA512_SCHED(0);
        OSTREL_SHA512_ROUND(g, h, a, b, c, d, e, f, cur[2]);
        OSTREL_SHA512_ROUND(f, g, h, a, b, c, d, e, cur[3]);
        if (more) OSTREL_SHA512_SCHED(1);
        OSTREL_SHA512_ROUND(e, f, g, h, a, b, c, d, cur[4]);
        OSTREL_SHA512_ROUND(d, e, f, g, h, a, b, c, cur[5]);
        if (more) OSTREL_SHA512_SCHED(2);
        OSTREL_SHA512_ROUND(c, d, e, f, g, h, a, b, cur[6]);
        OSTREL_SHA512_ROUND(b, c, d, e, f, g, h, a, cur[7]);
        if (more) OSTREL_SHA512_SCHED(3);
        OSTREL_SHA512_ROUND(a, b, c, d, e, f, g, h, cur[8]);
        OSTREL_SHA512_ROUND(h, a, b, c, d, e, f, g, cur[9]);
        if (more) OSTREL_SHA512_SCHED(4);
        OSTREL_SHA512_ROUND(g, h, a, b, c, d, e, f, cur[10]);
        OSTREL_SHA512_ROUND(f, g, h, a, b, c, d, e, cur[11]);
        if (more) OSTREL_SHA512_SCHED(5);
        OSTREL_SHA512_ROUND(e, f, g, h, a, b, c, d, cur[12]);
        OSTREL_SHA512_ROUND(d, e, f, g, h, a, b, c, cur[13]);
        if (more) OSTREL_SHA512_SCHED(6);
        OSTREL_SHA512_ROUND(c, d, e, f, g, h, a, b, cur[14]);
        OSTREL_SHA512_ROUND(b, c, d, e, f, g, h, a, cur[15]);
        if (more) OSTREL_SHA512_SCHED(7);
    }
    // Sixteen rounds per group bring the names back to their starting places, so a to h match
    // state[0] to state[7] here.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// The words are already in host order, so each pair is loaded directly; message needs no 16-byte
// alignment.
void words_sse2(uint64_t state[8], const uint64_t message[16]) {
    rounds_sse(
        state, [message](int i) __attribute__((always_inline)) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(message + 2 * i));
        });
}
void block_sse2(uint64_t state[8], const uint8_t block[128]) {
    rounds_sse(
        state, [block](int i) __attribute__((always_inline)) {
            // The baseline instruction set has no byte shuffle, so each word is swapped in a
            // general register first. _mm_set_epi64x takes the high lane first, which is why the
            // later word comes first.
            return _mm_set_epi64x(int64_t(load_be64(block + 16 * i + 8)),
                                  int64_t(load_be64(block + 16 * i)));
        });
}

#define OSTREL_AVX_TARGET __attribute__((target("avx,bmi2")))
// Same source as words_sse2, compiled for AVX and BMI2; it must run only where avx_bmi2_supported
// holds.
OSTREL_AVX_TARGET void words_avx(uint64_t state[8], const uint64_t message[16]) {
    rounds_sse(
        state, [message](int i) __attribute__((always_inline)) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(message + 2 * i));
        });
}
OSTREL_AVX_TARGET void block_avx(uint64_t state[8], const uint8_t block[128]) {
    // Reverses the bytes within each 64-bit lane, turning two big-endian words into host order
    // with one shuffle. All eight pairs are converted before the rounds start, and the lambda only
    // hands them over.
    const __m128i swap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    __m128i m[8];
    for (int i = 0; i < 8; ++i)
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)),
                                swap);
    rounds_sse(
        state, [&m](int i) __attribute__((always_inline)) { return m[i]; });
}

#endif  // __x86_64__

// Both entries of one build travel together, so a single pointer switches them at once. words
// takes 16 host-order words, block takes 128 raw bytes.
struct sha512_impl {
    void (*words)(uint64_t*, const uint64_t*);
    void (*block)(uint64_t*, const uint8_t*);
};

constexpr sha512_impl IMPL_SCALAR = {words_scalar, block_scalar};
#if defined(__x86_64__)
constexpr sha512_impl IMPL_SSE2 = {words_sse2, block_sse2};
constexpr sha512_impl IMPL_AVX = {words_avx, block_avx};
#endif

bool avx_bmi2_supported() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // SSSE3 is tested too because block_avx uses its byte shuffle.
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

sha512_path best_path() {
#if defined(__x86_64__)
    return avx_bmi2_supported() ? sha512_path::avx_bmi2 : sha512_path::sse2;
#else
    return sha512_path::scalar;
#endif
}

// Null until the first hash or an explicit selection. Relaxed order is enough, since the pointer
// leads only to constant tables that need no publishing.
std::atomic<const sha512_impl*> g_impl{nullptr};

// Does not ask whether the processor can run the path; callers check that or pass best_path().
const sha512_impl* impl_of(sha512_path path) {
    switch (path) {
#if defined(__x86_64__)
        case sha512_path::sse2:
            return &IMPL_SSE2;
        case sha512_path::avx_bmi2:
            return &IMPL_AVX;
#endif
        case sha512_path::scalar:
            return &IMPL_SCALAR;
        default:
            // Covers automatic and any path not built for this platform. best_path never returns
            // automatic, so the recursion ends after one step.
            return impl_of(best_path());
    }
}

inline const sha512_impl* impl() {
    const sha512_impl* p = g_impl.load(std::memory_order_relaxed);
    // Threads that find null together detect the same processor and arrive at the same pointer.
    if (p == nullptr) {
        p = impl_of(best_path());
        g_impl.store(p, std::memory_order_relaxed);
    }
    return p;
}

}  // namespace

const uint64_t SHA512_IV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                               0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                               0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// state is in host order and changes in place, so start from a copy of SHA512_IV, not the constant
// itself.
void sha512_transform(uint64_t state[8], const uint8_t block[128]) { impl()->block(state, block); }

void sha512_transform_words(uint64_t state[8], const uint64_t w[16]) { impl()->words(state, w); }

// Off x86-64 the two vector paths fall to the default and are reported as unsupported.
bool sha512_path_supported(sha512_path path) {
    switch (path) {
        case sha512_path::automatic:
        case sha512_path::scalar:
            return true;
#if defined(__x86_64__)
        case sha512_path::sse2:
            return true;
        case sha512_path::avx_bmi2:
            return avx_bmi2_supported();
#endif
        default:
            return false;
    }
}

bool sha512_select_path(sha512_path path) {
    // A refused path leaves the current choice in force. All builds share one state layout, so a
    // switch between two blocks of a message does not change its hash.
    if (!sha512_path_supported(path)) return false;
    g_impl.store(impl_of(path == sha512_path::automatic ? best_path() : path),
                 std::memory_order_relaxed);
    return true;
}

// Hashes the last len bytes and the padding, leaving the digest in state as host-order words.
// prefix_bytes counts what state has already absorbed and must be a multiple of 128, since only
// whole blocks can be in it. With len 0, data is not read.
void sha512_finish(uint64_t state[8], uint64_t prefix_bytes, const uint8_t* data, size_t len) {
    const size_t full = len / 128;
    for (size_t i = 0; i < full; ++i) sha512_transform(state, data + 128 * i);
    const size_t rest = len - full * 128;
    uint8_t block[256] = {};
    if (rest) std::memcpy(block, data + full * 128, rest);
    block[rest] = 0x80;
    // The 0x80 byte and the 16-byte length field must fit after the rest. With 111 bytes left, the
    // marker is byte 111 and the length fills 112 to 127; with 112 left, a second block is needed.
    // The zeroed buffer supplies the padding between.
    const size_t tail = rest >= 112 ? 256 : 128;
    // 128-bit length field; the length in bits is counted in 64 bits, the upper half is zero.
    store_be64(block + tail - 8, (prefix_bytes + uint64_t(len)) * 8);
    sha512_transform(state, block);
    if (tail == 256) sha512_transform(state, block + 128);
    // The buffer held the tail of the message, which may be secret.
    secure_zero(block, sizeof block);
}

void sha512_stream_init(sha512_stream_t* stream) noexcept {
    sha512_stream_resume(stream, SHA512_IV, 0);
}

// Continues from a saved state, such as one taken after a 128-byte key block. prefix_bytes must be
// the bytes that state covers, a multiple of 128, or the final length field will be wrong.
void sha512_stream_resume(sha512_stream_t* stream, const uint64_t state[8],
                          uint64_t prefix_bytes) noexcept {
    std::memcpy(stream->state, state, sizeof stream->state);
    stream->absorbed = prefix_bytes;
    stream->buffer_len = 0;
}

// Tops up a partial block first; then whole blocks straight from data; the rest is buffered.
void sha512_stream_update(sha512_stream_t* stream, const uint8_t* data, size_t len) noexcept {
    if (stream->buffer_len > 0) {
        // With 100 bytes buffered and 50 arriving, 28 complete the block and the other 22 go on to
        // the code below.
        const size_t take = len < 128 - stream->buffer_len ? len : 128 - stream->buffer_len;
        std::memcpy(stream->buffer + stream->buffer_len, data, take);
        stream->buffer_len += take;
        data += take;
        len -= take;
        // Input too short to fill the block has been taken in whole. This keeps buffer_len below
        // 128 between calls.
        if (stream->buffer_len < 128) return;
        sha512_transform(stream->state, stream->buffer);
        stream->absorbed += 128;
        stream->buffer_len = 0;
    }
    for (; len >= 128; data += 128, len -= 128) {
        sha512_transform(stream->state, data);
        stream->absorbed += 128;
    }
    // The buffer is empty here, so the remainder starts at its beginning. With nothing left,
    // memcpy is skipped and data may be null.
    if (len > 0) std::memcpy(stream->buffer, data, len);
    stream->buffer_len = len;
}

// The total length is absorbed plus the buffered bytes, which sha512_finish adds up. Afterwards
// the whole stream is wiped, so it must be initialised or resumed again before reuse.
void sha512_stream_final(sha512_stream_t* stream, uint8_t digest[64]) noexcept {
    sha512_finish(stream->state, stream->absorbed, stream->buffer, stream->buffer_len);
    for (int i = 0; i < 8; ++i) store_be64(digest + 8 * i, stream->state[i]);
    secure_zero(stream, sizeof *stream);
}

}  // namespace ostrel::internal

using namespace ostrel::internal;

extern "C" int nostr_sha512(const unsigned char* data, size_t len, unsigned char* digest) {
    // A null data pointer is refused even when len is 0, so an empty message still needs a
    // non-null pointer. digest must have room for 64 bytes; it is written only after data has been
    // read, so the two may overlap.
    if (data == nullptr || digest == nullptr) return -1;
    uint64_t state[8];
    std::memcpy(state, SHA512_IV, sizeof state);
    sha512_finish(state, 0, data, len);
    for (int i = 0; i < 8; ++i) store_be64(digest + 8 * i, state[i]);
    secure_zero(state, sizeof state);  // the digest itself, which may be an HMAC key
    return 0;
}
