// SHA-256 block function with the x86 SHA extensions (SHA-NI). Only this file's functions carry
// the target attributes, so the rest of the build needs no -m flags; the path is taken only when
// cpuid reports SHA, SSSE3 and SSE4.1 (sha256_shani_supported).
#include "sha256_internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace ostrel::internal {

namespace {

// The transform mixes SHA rounds with an SSSE3 byte shuffle and SSE4.1 blends, so all three bits
// must be set. A missing cpuid leaf counts as no support.
bool detect_shani() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1;
    const bool sse41 = (c >> 19) & 1;
    if (!ssse3 || !sse41) return false;
    // __cpuid_count does not check that the leaf exists, so the highest basic leaf is tested
    // first.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b >> 29) & 1;  // SHA
}

#define OSTREL_SHANI_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// Four rounds on the message vector m (words 4g..4g+3) with its constants.
#define OSTREL_SHANI_4ROUNDS(g, m)                                                         \
    msg = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * (g)))); \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                   \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                                    \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg)

// Message schedule: next = msg2(next + alignr(cur, prev, 4), cur); msg1 of the vector before.
#define OSTREL_SHANI_SCHED2(next, cur, prev)                   \
    next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4)); \
    next = _mm_sha256msg2_epu32(next, cur)
#define OSTREL_SHANI_SCHED1(before, cur) before = _mm_sha256msg1_epu32(before, cur)

}  // namespace

// Call this only after sha256_shani_supported returned true, or the processor may fault on an
// unknown instruction. state holds host-order words and is updated in place; data needs no
// alignment. Zero blocks leave state as it was.
OSTREL_SHANI_TARGET
void sha256_transform_shani(uint32_t state[8], const uint8_t* data, size_t blocks) {
    // Reverses the bytes in each 32-bit lane, since SHA-256 reads big-endian words: bytes 61 62 63
    // 80 become 0x61626380.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // sha256rnds2 wants the state split as ABEF and CDGH; the letters name lanes from high to low.
    // state0 must be built before state1 is overwritten, as both draw on EFGH.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        __m128i msg;
        __m128i m0 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), mask);
        __m128i m1 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), mask);
        __m128i m2 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), mask);
        __m128i m3 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), mask);

        // Each sha256rnds2 does two rounds and returns the new ABEF, while the old ABEF becomes
        // CDGH. The registers swap roles twice per group and end under their own names.
        OSTREL_SHANI_4ROUNDS(0, m0);
        OSTREL_SHANI_4ROUNDS(1, m1);
        OSTREL_SHANI_SCHED1(m0, m1);
        OSTREL_SHANI_4ROUNDS(2, m2);
        OSTREL_SHANI_SCHED1(m1, m2);
        OSTREL_SHANI_4ROUNDS(3, m3);
        // m0 turns from W[0..3] into W[16..19]: msg1 has added sigma0 of W[1..4], alignr supplies
        // W[9..12], msg2 adds sigma1 of W[14..17]. It must precede the msg1 step on m2, which
        // overwrites words alignr reads.
        OSTREL_SHANI_SCHED2(m0, m3, m2);
        OSTREL_SHANI_SCHED1(m2, m3);
        // Groups 4..15: the four vectors rotate.
        OSTREL_SHANI_4ROUNDS(4, m0);
        OSTREL_SHANI_SCHED2(m1, m0, m3);
        OSTREL_SHANI_SCHED1(m3, m0);
        OSTREL_SHANI_4ROUNDS(5, m1);
        OSTREL_SHANI_SCHED2(m2, m1, m0);
        OSTREL_SHANI_SCHED1(m0, m1);
        OSTREL_SHANI_4ROUNDS(6, m2);
        OSTREL_SHANI_SCHED2(m3, m2, m1);
        OSTREL_SHANI_SCHED1(m1, m2);
        OSTREL_SHANI_4ROUNDS(7, m3);
        OSTREL_SHANI_SCHED2(m0, m3, m2);
        OSTREL_SHANI_SCHED1(m2, m3);
        OSTREL_SHANI_4ROUNDS(8, m0);
        OSTREL_SHANI_SCHED2(m1, m0, m3);
        OSTREL_SHANI_SCHED1(m3, m0);
        OSTREL_SHANI_4ROUNDS(9, m1);
        OSTREL_SHANI_SCHED2(m2, m1, m0);
        OSTREL_SHANI_SCHED1(m0, m1);
        OSTREL_SHANI_4ROUNDS(10, m2);
        OSTREL_SHANI_SCHED2(m3, m2, m1);
        OSTREL_SHANI_SCHED1(m1, m2);
        OSTREL_SHANI_4ROUNDS(11, m3);
        OSTREL_SHANI_SCHED2(m0, m3, m2);
        OSTREL_SHANI_SCHED1(m2, m3);
        OSTREL_SHANI_4ROUNDS(12, m0);
        OSTREL_SHANI_SCHED2(m1, m0, m3);
        OSTREL_SHANI_SCHED1(m3, m0);
        OSTREL_SHANI_4ROUNDS(13, m1);
        // No msg1 step follows from here on, as it would only prepare words past W[63].
        OSTREL_SHANI_SCHED2(m2, m1, m0);
        OSTREL_SHANI_4ROUNDS(14, m2);
        OSTREL_SHANI_SCHED2(m3, m2, m1);
        OSTREL_SHANI_4ROUNDS(15, m3);

        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    // Undoes the split so the words are stored in the order a to h.
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

// The static is initialised once even when first calls race, so detection is not repeated.
bool sha256_shani_supported() {
    static const bool supported = detect_shani();
    return supported;
}

}  // namespace ostrel::internal

#else  // not x86: the portable path only

namespace ostrel::internal {

// Same signature as the x86 build, so callers link and get a correct hash without asking for
// support.
void sha256_transform_shani(uint32_t state[8], const uint8_t* data, size_t blocks) {
    sha256_blocks_portable(state, data, blocks);
}

bool sha256_shani_supported() { return false; }

}  // namespace ostrel::internal

#endif
