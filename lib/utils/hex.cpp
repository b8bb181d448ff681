// Hexadecimal codec: lowercase output, either case on input. No pointer is tested.
#include <cstring>

#include "utils.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" void nostr_bytes_to_hex(const unsigned char* bytes, size_t count, char* hex) {
    for (size_t i = 0; i < count; ++i) {
        hex[2 * i] = HEX_DIGITS[bytes[i] >> 4];
        hex[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0f];
    }
    hex[2 * count] = '\0';
}

extern "C" int nostr_hex_to_bytes(const char* hex, unsigned char* bytes, size_t count) {
    // strlen cannot reach 2*count when that product overflows, so such a count is refused too.
    if (count > SIZE_MAX / 2 || std::strlen(hex) != 2 * count) return -1;
    for (size_t i = 0; i < count; ++i) {
        const int hi = hex_value(static_cast<unsigned char>(hex[2 * i]));
        const int lo = hex_value(static_cast<unsigned char>(hex[2 * i + 1]));
        if (hi < 0 || lo < 0) return -1;
        bytes[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return 0;
}
