// Base64 of RFC 4648 with '=' padding; decoding accepts unpadded input (padding does not end the
// text) and refuses whitespace. No pointer is tested.
#include <array>
#include <cstdint>

#include "utils.h"

namespace {

constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(base64_chars[i])] = int8_t(i);
    return v;
}
constexpr std::array<int8_t, 256> BASE64_VALUES = make_values();

inline int value_of(char c) { return BASE64_VALUES[static_cast<unsigned char>(c)]; }

}  // namespace

extern "C" size_t base64_encode(const unsigned char* data, size_t len, char* text,
                                size_t text_capacity) {
    const size_t groups = len / 3 + (len % 3 != 0);
    if (groups > (SIZE_MAX - 1) / 4) return 0;
    const size_t chars = 4 * groups;
    if (text_capacity < chars + 1) return 0;
    if (len == 0) {
        text[0] = '\0';
        return 0;
    }
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t g = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        text[o++] = base64_chars[(g >> 18) & 63];
        text[o++] = base64_chars[(g >> 12) & 63];
        text[o++] = base64_chars[(g >> 6) & 63];
        text[o++] = base64_chars[g & 63];
    }
    const size_t rest = len - i;
    if (rest) {
        uint32_t g = uint32_t(data[i]) << 16;
        if (rest == 2) g |= uint32_t(data[i + 1]) << 8;
        text[o++] = base64_chars[(g >> 18) & 63];
        text[o++] = base64_chars[(g >> 12) & 63];
        text[o++] = rest == 2 ? base64_chars[(g >> 6) & 63] : '=';
        text[o++] = '=';
    }
    text[o] = '\0';
    return o;
}

extern "C" size_t base64_decode(const char* text, unsigned char* data) {
    if (text[0] == '\0') return 0;
    size_t out = 0;
    const char* p = text;
    for (;;) {
        // First and second characters must have a value ('=' and the end of text have none).
        const int v0 = value_of(p[0]);
        if (v0 < 0) return 0;
        const int v1 = value_of(p[1]);
        if (v1 < 0) return 0;
        // Third and fourth: absent or '=' count as 0 and write nothing; otherwise must be valid.
        const bool has2 = p[2] != '\0';
        const bool has3 = has2 && p[3] != '\0';
        int v2 = 0, v3 = 0;
        const bool write2 = has2 && p[2] != '=';
        const bool write3 = has3 && p[3] != '=';
        if (write2 && (v2 = value_of(p[2])) < 0) return 0;
        if (write3 && (v3 = value_of(p[3])) < 0) return 0;
        const uint32_t g =
            (uint32_t(v0) << 18) | (uint32_t(v1) << 12) | (uint32_t(v2) << 6) | uint32_t(v3);
        data[out++] = static_cast<unsigned char>(g >> 16);
        if (write2) data[out++] = static_cast<unsigned char>(g >> 8);
        if (write3) data[out++] = static_cast<unsigned char>(g);
        if (!has3) break;  // the text ended inside this group
        p += 4;
        if (*p == '\0') break;
    }
    return out;
}
