// Bech32 of BIP-173 (the original constant 1, not Bech32m) over any prefix, with the 90-character
// limit raised to 5000 for NIP-19 texts: 8-to-5-bit regrouping, checksum, case rules. The
// 5-bit groups of a decoded text may be an nsec's key: they are wiped on every return.
#include <array>
#include <cstdint>
#include <cstring>

#include "nostr_nip19.h"
#include "secure_zero.h"

using ostrel::internal::secure_zero;

namespace {

// A character's position is its 5-bit value: 'q' is 0 and 'l' is 31. '1' is absent, so the last
// '1' in a text can only be the separator.
constexpr char CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Inverse of CHARSET, with -1 for characters outside it. The table has 128 entries, so an index
// must be below 128.
constexpr std::array<int8_t, 128> make_values() {
    std::array<int8_t, 128> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 32; ++i) v[static_cast<unsigned char>(CHARSET[i])] = int8_t(i);
    return v;
}
constexpr std::array<int8_t, 128> CHARSET_VALUES = make_values();  // lower case only

constexpr size_t CHECKSUM_LENGTH = 6;

// Feeds one 5-bit value into the 30-bit checksum state. The top five bits are shifted out, and
// each set one folds its generator constant back in, which is a polynomial remainder computed step
// by step.
uint32_t polymod_step(uint32_t chk, uint32_t value) {
    static constexpr uint32_t GEN[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
        if ((top >> i) & 1) chk ^= GEN[i];
    }
    return chk;
}

// The checksum state after the expanded prefix: high bits of each character, 0, low bits.
uint32_t polymod_hrp(const char* hrp, size_t hrp_len) {
    uint32_t chk = 1;
    // 'n' (0x6e) contributes 3 here and 14 in the second loop.
    for (size_t i = 0; i < hrp_len; ++i) chk = polymod_step(chk, uint8_t(hrp[i]) >> 5);
    chk = polymod_step(chk, 0);
    for (size_t i = 0; i < hrp_len; ++i) chk = polymod_step(chk, uint8_t(hrp[i]) & 31);
    return chk;
}

// Upper case is refused because the encoder copies the prefix unchanged and its data characters
// are lower case; mixed case would not decode.
bool hrp_is_valid(const char* hrp, size_t hrp_len) {
    if (hrp_len == 0 || hrp_len > NOSTR_BECH32_MAX_HRP_LENGTH) return false;
    for (size_t i = 0; i < hrp_len; ++i) {
        const unsigned char c = uint8_t(hrp[i]);
        if (c < 33 || c > 126 || (c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// -1, after wiping the n bytes already decoded into data.
int refuse_decoded(unsigned char* data, size_t n) {
    secure_zero(data, n);
    return -1;
}

// 5-bit groups of text[0..n) into bytes: at most 4 padding bits, all zero. -1 when they are not
// or the bytes do not fit; data then holds none of them.
int five_to_eight(const uint8_t* groups, size_t n, unsigned char* data, size_t capacity,
                  size_t* written) {
    uint32_t acc = 0;
    int bits = 0;
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        // At most 7 bits wait from earlier groups, so 12 bits hold them plus the new 5. Groups 31
        // and 28 give 10 bits: byte 0xff goes out and two zero bits remain.
        acc = ((acc << 5) | groups[i]) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (out == capacity) return refuse_decoded(data, out);
            data[out++] = static_cast<unsigned char>(acc >> bits);
        }
    }
    // Five or more bits left mean a whole surplus group; the shift isolates the leftover bits, so
    // that one byte string has just one accepted spelling.
    if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0) return refuse_decoded(data, out);
    *written = out;
    return 0;
}

// Validates characters and case; finds the last '1'. Returns the text's length or 0.
size_t scan_text(const char* text, size_t* separator) {
    bool lower = false, upper = false;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        // Reached only for a character beyond the limit, so a text of exactly the maximum length
        // passes.
        if (n == NOSTR_BECH32_MAX_LENGTH) return 0;
        const unsigned char c = uint8_t(text[n]);
        if (c < 33 || c > 126) return 0;
        lower |= (c >= 'a' && c <= 'z');
        upper |= (c >= 'A' && c <= 'Z');
        if (c == '1') *separator = n;
    }
    if (lower && upper) return 0;
    return n;
}

}  // namespace

extern "C" int nostr_bech32_encode(const char* hrp, const unsigned char* data, size_t data_len,
                                   char* text, size_t capacity) {
    if (hrp == nullptr || text == nullptr || (data == nullptr && data_len > 0)) return -1;
    // The bounded scan stops one past the limit, enough for hrp_is_valid to see an overlong
    // prefix.
    const size_t hrp_len = strnlen(hrp, NOSTR_BECH32_MAX_HRP_LENGTH + 1);
    if (!hrp_is_valid(hrp, hrp_len)) return -1;
    // Tested before the multiplication below, which could otherwise wrap.
    if (data_len > NOSTR_BECH32_MAX_LENGTH) return -1;
    // Rounds up to whole groups: 32 bytes give 260 / 5 = 52, so a 4-character prefix makes 4 + 1 +
    // 52 + 6 = 63 characters, plus the NUL.
    const size_t groups = (data_len * 8 + 4) / 5;
    const size_t length = hrp_len + 1 + groups + CHECKSUM_LENGTH;
    if (length > NOSTR_BECH32_MAX_LENGTH || capacity < length + 1) return -1;

    std::memcpy(text, hrp, hrp_len);
    text[hrp_len] = '1';
    size_t o = hrp_len + 1;
    uint32_t chk = polymod_hrp(hrp, hrp_len);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < data_len; ++i) {
        acc = ((acc << 8) | data[i]) & 0x1fff;
        for (bits += 8; bits >= 5;) {
            bits -= 5;
            const uint32_t g = (acc >> bits) & 31;
            chk = polymod_step(chk, g);
            text[o++] = CHARSET[g];
        }
    }
    // Pads the last group with zero bits on the right; 32 bytes leave 1 bit over, shifted up by 4.
    if (bits > 0) {
        const uint32_t g = (acc << (5 - bits)) & 31;
        chk = polymod_step(chk, g);
        text[o++] = CHARSET[g];
    }
    // Six zero steps make room for the checksum. XOR with 1 then picks the six groups, highest
    // first, that bring the decoder's state to exactly 1.
    for (size_t i = 0; i < CHECKSUM_LENGTH; ++i) chk = polymod_step(chk, 0);
    chk ^= 1;
    for (size_t i = 0; i < CHECKSUM_LENGTH; ++i) text[o++] = CHARSET[(chk >> (5 * (5 - i))) & 31];
    text[o] = '\0';
    return static_cast<int>(o);
}

// The prefix is written before the checksum is tested, so hrp may be filled even on -1; data_len
// is set only on success.
extern "C" int nostr_bech32_decode(const char* text, char* hrp, size_t hrp_capacity,
                                   unsigned char* data, size_t data_capacity, size_t* data_len) {
    if (text == nullptr || hrp == nullptr || data_len == nullptr) return -1;
    if (data == nullptr && data_capacity > 0) return -1;
    size_t separator = 0;
    const size_t n = scan_text(text, &separator);
    // Without a '1' separator stays 0 and text[0] is something else; a leading '1' passes here but
    // fails as an empty prefix below.
    if (n == 0 || text[separator] != '1') return -1;
    const size_t hrp_len = separator;
    const size_t chars = n - separator - 1;
    if (hrp_len == 0 || hrp_len > NOSTR_BECH32_MAX_HRP_LENGTH || chars < CHECKSUM_LENGTH) return -1;
    if (hrp_capacity < hrp_len + 1) return -1;
    // The checksum is defined over lower case, so an all-upper-case text must be folded first.
    for (size_t i = 0; i < hrp_len; ++i) hrp[i] = to_lower(text[i]);
    hrp[hrp_len] = '\0';

    uint8_t groups[NOSTR_BECH32_MAX_LENGTH];
    ostrel::internal::wipe_on_exit wipe_groups(groups);
    uint32_t chk = polymod_hrp(hrp, hrp_len);
    for (size_t i = 0; i < chars; ++i) {
        const unsigned char c = uint8_t(to_lower(text[separator + 1 + i]));
        const int v = c < 128 ? CHARSET_VALUES[c] : -1;
        if (v < 0) return -1;
        groups[i] = uint8_t(v);
        chk = polymod_step(chk, uint32_t(v));
    }
    // Checked before regrouping, so a mistyped text puts nothing into data.
    if (chk != 1) return -1;
    return five_to_eight(groups, chars - CHECKSUM_LENGTH, data, data_capacity, data_len);
}
