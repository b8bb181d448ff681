// UTF-8 validation (RFC 3629): the ranges of each sequence's second byte rule out overlong
// forms, surrogates and code points above U+10FFFF.
#include "events/utf8.h"

#include <cstdint>

namespace {

// Bytes after the lead byte, and the range of the first of them, for a lead byte.
struct sequence_t {
    int continuation_count;
    uint8_t second_low, second_high;
};

bool sequence_for(uint8_t lead, sequence_t* s) {
    if (lead <= 0x7f)
        *s = {0, 0, 0};
    else if (lead >= 0xc2 && lead <= 0xdf)
        *s = {1, 0x80, 0xbf};
    else if (lead == 0xe0)
        *s = {2, 0xa0, 0xbf};
    else if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef)
        *s = {2, 0x80, 0xbf};
    else if (lead == 0xed)
        *s = {2, 0x80, 0x9f};  // no surrogates
    else if (lead == 0xf0)
        *s = {3, 0x90, 0xbf};
    else if (lead >= 0xf1 && lead <= 0xf3)
        *s = {3, 0x80, 0xbf};
    else if (lead == 0xf4)
        *s = {3, 0x80, 0x8f};  // at most U+10FFFF
    else
        return false;
    return true;
}

}  // namespace

bool is_valid_utf8(const char* text, size_t len) {
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < len) {
        sequence_t s;
        if (!sequence_for(p[i], &s)) return false;
        if (s.continuation_count > 0) {
            if (len - i - 1 < static_cast<size_t>(s.continuation_count)) return false;
            if (p[i + 1] < s.second_low || p[i + 1] > s.second_high) return false;
            for (int k = 2; k <= s.continuation_count; ++k) {
                if ((p[i + k] & 0xc0) != 0x80) return false;
            }
        }
        i += 1 + static_cast<size_t>(s.continuation_count);
    }
    return true;
}
