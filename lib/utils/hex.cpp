// Hexadecimal codec: lowercase output, either case on input. No pointer is tested. Both
// directions run in time independent of the bytes and digits (they are often secret keys): no
// branch or table lookup on them; only the position of the first non-digit decides what
// decoding writes.
#include <cstdint>
#include <cstring>

#include "codec_internal.h"
#include "declassify.h"
#include "utils.h"

using ostrel::internal::declassify;
using ostrel::internal::hex_digit_value;

namespace {

// 1 when a < b, else 0, for a and b below 2^31.
inline uint32_t less_than(uint32_t a, uint32_t b) { return (a - b) >> 31; }

// The number of leading digit pairs of hex[0 .. 2*count-1] that are valid; every pair is
// decoded whatever comes before it.
size_t valid_prefix_pairs(const char* hex, size_t count) {
    uint32_t all_valid = 1;  // 1 while every pair so far was valid
    size_t pairs = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t hi_valid, lo_valid;
        hex_digit_value(static_cast<uint8_t>(hex[2 * i]), &hi_valid);
        hex_digit_value(static_cast<uint8_t>(hex[2 * i + 1]), &lo_valid);
        all_valid &= hi_valid & lo_valid & 1;
        pairs += all_valid;
    }
    return pairs;
}

// The lowercase digit of a nibble: '0' + n, and 39 more ('a' - '0' - 10) from 10 on.
inline char hex_digit(uint32_t nibble) {
    return static_cast<char>('0' + nibble + 39 * less_than(9, nibble));
}

}  // namespace

namespace ostrel::internal {

uint32_t hex_digit_value(uint8_t c, uint32_t* valid) noexcept {
    const uint32_t x = c;
    const uint32_t lower = x | 0x20;  // 'A'..'F' -> 'a'..'f'; no other byte lands there
    const uint32_t is_digit = (1 - less_than(x, '0')) & less_than(x, '9' + 1);
    const uint32_t is_letter = (1 - less_than(lower, 'a')) & less_than(lower, 'f' + 1);
    *valid = (0 - (is_digit | is_letter)) & 0xff;
    return (((0 - is_digit) & (x - '0')) | ((0 - is_letter) & (lower - 'a' + 10))) & 0x0f;
}

}  // namespace ostrel::internal

extern "C" void nostr_bytes_to_hex(const unsigned char* bytes, size_t count, char* hex) {
    for (size_t i = 0; i < count; ++i) {
        hex[2 * i] = hex_digit(bytes[i] >> 4);
        hex[2 * i + 1] = hex_digit(bytes[i] & 0x0fu);
    }
    hex[2 * count] = '\0';
}

// The length of the valid prefix is found first and made public, then that many bytes are
// decoded.
int ostrel::internal::hex_decode(const char* hex, unsigned char* bytes, size_t count) noexcept {
    size_t pairs = valid_prefix_pairs(hex, count);
    declassify(&pairs, sizeof pairs);
    for (size_t i = 0; i < pairs; ++i) {
        uint32_t valid;
        const uint32_t hi = hex_digit_value(static_cast<uint8_t>(hex[2 * i]), &valid);
        const uint32_t lo = hex_digit_value(static_cast<uint8_t>(hex[2 * i + 1]), &valid);
        bytes[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return pairs == count ? 0 : -1;
}

extern "C" int nostr_hex_to_bytes(const char* hex, unsigned char* bytes, size_t count) {
    // strlen cannot reach 2*count when that product overflows, so such a count is refused too.
    // It branches on each character, but only on whether it is the NUL, which no digit is.
    if (count > SIZE_MAX / 2 || std::strlen(hex) != 2 * count) return -1;
    return ostrel::internal::hex_decode(hex, bytes, count);
}
