// JSON string escaping: plain runs are found eight bytes at a time with a SWAR test, and each
// special byte takes its short escape or, by the chosen style, \u00XX or itself.
#include "events/json_escape.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// The bytes that a string may need escaped: control characters, '"' and '\\'.
bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The high bit of each special byte among eight. A lane above a special one may be flagged
// falsely (a borrow runs upward), so only the lowest flagged lane is exact.
uint64_t special_lanes(uint64_t word) {
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGHS = 0x8080808080808080ULL;
    const auto zero_lanes = [](uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    const uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
    return below_space | zero_lanes(word ^ (ONES * '"')) | zero_lanes(word ^ (ONES * '\\'));
}

// The short escape of each byte that has one (the seven of NIP-01), else 0.
constexpr std::array<char, 256> SHORT_ESCAPES = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

constexpr char HEX_DIGITS[] = "0123456789abcdef";

char* escape_byte(char* q, unsigned char c, event_escape_t escape, bool* has_other_controls) {
    if (SHORT_ESCAPES[c] != 0) {
        q[0] = '\\';
        q[1] = SHORT_ESCAPES[c];
        return q + 2;
    }
    // A control character without a short form.
    *has_other_controls = true;
    if (escape == EVENT_ESCAPE_NIP01) {
        *q = static_cast<char>(c);
        return q + 1;
    }
    const char unicode[6] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xf]};
    std::memcpy(q, unicode, sizeof unicode);
    return q + sizeof unicode;
}

}  // namespace

// Each word is stored whole and the output advanced past its plain bytes only, so the bytes
// after a special one are written again. While eight input bytes remain, the output so far is
// at most max_escaped_size bytes per byte read, so the store stays inside the room asked for.
char* write_escaped_json(char* out, const char* text, size_t length, event_escape_t escape,
                         bool* has_other_controls) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    char* q = out;
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            std::memcpy(q, &word, sizeof word);
            const uint64_t lanes = special_lanes(word);
            const size_t plain = lanes == 0 ? 8 : std::countr_zero(lanes) / 8;
            p += plain;
            q += plain;
            if (plain < 8) q = escape_byte(q, *p++, escape, has_other_controls);
        }
    }
    for (; p < end; ++p) {
        if (is_special(*p)) {
            q = escape_byte(q, *p, escape, has_other_controls);
        } else {
            *q++ = static_cast<char>(*p);
        }
    }
    return q;
}
