// A plain hex codec for the tests.
#include "test_hex.h"

#include <gtest/gtest.h>

namespace {

// Converts between bytes and hex text: decoding takes digits of either case, encoding writes lower
// case. Bad input to from_hex is recorded as a test failure but does not stop the decoding, so the
// caller still gets a vector back.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    EXPECT_EQ(hex.size() % 2, 0u) << "odd hex length in test vector";
    // Testing i + 1 keeps hex[i + 1] in range: with an odd length the last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = digit_value(hex[i]);
        const int lo = digit_value(hex[i + 1]);
        EXPECT_TRUE(hi >= 0 && lo >= 0) << "bad hex digit in test vector";
        // For "3f", hi is 3 and lo is 15, giving 48 + 15 = 63.
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0xf]);
    }
    return out;
}
