// The codecs: hexadecimal and Base64 (RFC 4648 section 10 and the codecs' own rules).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../lib/internal/codec_internal.h"
#include "utils.h"

namespace {

// ---- hexadecimal ----

TEST(Hex, BytesToHexIsLowercaseHighDigitFirst) {
    const unsigned char bytes[] = {0xAB, 0x01};
    // Two bytes need four digits and a NUL. The fill holds no NUL of its own, so the string
    // comparison passes only if the call itself ends the text at hex[4].
    char hex[5];
    std::memset(hex, 'x', sizeof hex);
    nostr_bytes_to_hex(bytes, 2, hex);
    EXPECT_STREQ(hex, "ab01");
}

// The output takes 2 * count + 1 characters, so for count 0 a one-character buffer is exactly
// enough.
TEST(Hex, CountZeroWritesOnlyTheNul) {
    char hex[1] = {'x'};
    nostr_bytes_to_hex(reinterpret_cast<const unsigned char*>(""), 0, hex);
    EXPECT_EQ(hex[0], '\0');
}

// Runs all 256 values through the encoder and back in one call each way; 513 is 2 * 256 digits
// plus the NUL.
TEST(Hex, EveryByteRoundTrips) {
    unsigned char bytes[256], back[256];
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
    char hex[513];
    nostr_bytes_to_hex(bytes, 256, hex);
    EXPECT_EQ(std::strlen(hex), 512u);
    ASSERT_EQ(nostr_hex_to_bytes(hex, back, 256), 0);
    EXPECT_EQ(std::memcmp(bytes, back, 256), 0);
}

struct HexCase {
    // count is the number of bytes asked for, not the length of text: the two disagree on purpose
    // in some rows.
    const char* text;
    size_t count;
    int result;
    unsigned char first;  // expected byte 0 on success
};

TEST(Hex, HexToBytesRules) {
    // The text must have exactly 2 * count digits: "0a" is too short for 2 bytes, "0a0" too long
    // for 1, and "1" too long for 0, while "" with 0 succeeds. Blank, sign and "0x" are refused,
    // though the C number parsers would take them. The "\x80" literal is split because a hex
    // escape would otherwise swallow the '0' after it.
    const HexCase cases[] = {
        {"0A", 1, 0, 0x0a},
        {"0a", 1, 0, 0x0a},
        {"fF", 1, 0, 0xff},
        {"0g", 1, -1, 0},
        {" 1", 1, -1, 0},
        {"-1", 1, -1, 0},
        {"0a", 2, -1, 0},
        {"0a0", 1, -1, 0},
        {"", 1, -1, 0},
        {"", 0, 0, 0},
        {"1", 0, -1, 0},
        {"g0", 1, -1, 0},
        {"0x", 1, -1, 0},
        {"\x80"
         "0",
         1, -1, 0},
    };
    for (const auto& c : cases) {
        unsigned char out[4] = {0x55, 0x55, 0x55, 0x55};
        EXPECT_EQ(nostr_hex_to_bytes(c.text, out, c.count), c.result) << '"' << c.text << '"';
        // With count 0 a success produces no byte, so there is no first byte to compare.
        if (c.result == 0 && c.count > 0) {
            EXPECT_EQ(out[0], c.first) << c.text;
        }
    }
}

TEST(Hex, WrongLengthWritesNothingBadDigitKeepsEarlierBytes) {
    unsigned char out[2] = {0x55, 0x55};
    // The length is settled before anything is written: 2 characters cannot fill 2 bytes, so even
    // the valid pair "0a" is not stored.
    EXPECT_EQ(nostr_hex_to_bytes("0a", out, 2), -1);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(out[1], 0x55);
    // Here the length fits, so decoding starts and stops at the second pair.
    EXPECT_EQ(nostr_hex_to_bytes("0aZZ", out, 2), -1);
    EXPECT_EQ(out[0], 0x0a);  // written before the bad digit
    EXPECT_EQ(out[1], 0x55);
}

// The branch-free digit decoder against a plain reference for every byte: the range edges
// ('/', '0', '9', ':', '@', 'A', 'F', 'G', '`', 'a', 'f', 'g') and bytes that fold onto them.
TEST(Hex, DigitDecoderAgreesWithReferenceForEveryByte) {
    // The counter is an int because an 8-bit one would wrap before reaching 256 and never end the
    // loop.
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        // The start value is neither possible result, so the check shows that the mask is set for
        // digits (0xff) and for other bytes (0) alike. The returned value is compared only for
        // digits; for other bytes callers must go by the mask.
        uint32_t valid = 0x1234;
        const uint32_t value = ostrel::internal::hex_digit_value(static_cast<uint8_t>(c), &valid);
        EXPECT_EQ(valid, expected >= 0 ? 0xffu : 0u);
        if (expected >= 0) {
            EXPECT_EQ(value, uint32_t(expected));
        }
    }
}

// A bad digit in any position of a 32-byte key: the bytes before it are written, it and
// the later ones keep their old content.
TEST(Hex, BadDigitAtEveryPositionKeepsEarlierBytesOnly) {
    // No byte of this key is 0x5a, the fill used below, so a written byte cannot be mistaken for
    // an untouched one.
    const std::string good = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    unsigned char want[32];
    ASSERT_EQ(nostr_hex_to_bytes(good.c_str(), want, 32), 0);
    for (size_t pos = 0; pos < good.size(); ++pos) {
        SCOPED_TRACE(pos);
        std::string text = good;
        text[pos] = 'g';
        unsigned char out[32];
        std::memset(out, 0x5a, sizeof out);
        EXPECT_EQ(nostr_hex_to_bytes(text.c_str(), out, 32), -1);
        // Two digits make a byte, so a bad digit at pos spoils byte pos / 2. For pos 4 or 5 that
        // is byte 2: bytes 0 and 1 are decoded, 2 to 31 keep the fill.
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ(out[i], i < pos / 2 ? want[i] : 0x5a) << i;
    }
}

// ---- Base64 ----

struct B64Vector {
    const char* data;
    const char* text;
    // The same text without its trailing '='; equal to text when the data length is a multiple of
    // 3.
    const char* unpadded;
};
// RFC 4648, section 10.
const B64Vector RFC4648[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, EncodesRfc4648Vectors) {
    for (const auto& v : RFC4648) {
        char text[16];
        std::memset(text, 'x', sizeof text);
        const size_t len = std::strlen(v.data);
        const size_t n =
            base64_encode(reinterpret_cast<const unsigned char*>(v.data), len, text, sizeof text);
        EXPECT_EQ(n, std::strlen(v.text)) << v.data;
        EXPECT_STREQ(text, v.text) << v.data;  // NUL-terminated
    }
}

TEST(Base64, DecodesRfc4648VectorsPaddedAndUnpadded) {
    for (const auto& v : RFC4648) {
        // Padding is optional for the decoder, so both spellings must give the same bytes. For the
        // empty vector the expected 0 is also what a refusal returns.
        for (const char* text : {v.text, v.unpadded}) {
            unsigned char data[16] = {};
            const size_t n = base64_decode(text, data);
            ASSERT_EQ(n, std::strlen(v.data)) << text;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), v.data) << text;
        }
    }
}

TEST(Base64, EncodeLengthsAndCapacity) {
    const unsigned char data[3] = {1, 2, 3};
    char text[8];
    // One to three bytes all make one group of four characters, so 5 is the smallest capacity that
    // also holds the NUL.
    for (size_t len = 1; len <= 3; ++len) EXPECT_EQ(base64_encode(data, len, text, 5), 4u) << len;
    // Capacity of exactly 4 for three bytes: no room for the NUL, nothing written.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(base64_encode(data, 3, text, 4), 0u);
    for (char c : text) EXPECT_EQ(c, 'x');
    // Empty data: only the NUL, result 0; capacity 0: nothing at all.
    text[0] = 'x';
    // A result of 0 therefore means either empty data or too little room; only the buffer shows
    // which.
    EXPECT_EQ(base64_encode(data, 0, text, 1), 0u);
    EXPECT_EQ(text[0], '\0');
    text[0] = 'x';
    EXPECT_EQ(base64_encode(data, 0, text, 0), 0u);
    EXPECT_EQ(text[0], 'x');
}

TEST(Base64, RoundTripsAllLengths) {
    unsigned char data[100], back[102];
    // The step 37 is odd, so the 100 values are all different modulo 256 and a misplaced byte
    // shows up.
    for (int i = 0; i < 100; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    char text[140];
    for (size_t len = 1; len <= 100; ++len) {
        const size_t n = base64_encode(data, len, text, sizeof text);
        // Each started group of three bytes costs four characters: 4 bytes give 8, and 100 bytes
        // give 136, which fits in text with the NUL.
        ASSERT_EQ(n, 4 * ((len + 2) / 3));
        ASSERT_EQ(base64_decode(text, back), len);
        EXPECT_EQ(std::memcmp(data, back, len), 0) << len;
    }
}

struct B64Invalid {
    const char* text;
    const char* why;
};

// One fault voids the whole result: "Zm9vY" begins with a valid group of three bytes, yet the
// decoder returns 0 and not 3. The buffer is not compared, so its content after a refusal is left
// open.
TEST(Base64, DecodeRefusesInvalidTexts) {
    const B64Invalid cases[] = {
        {"", "empty"},
        {"Z", "4k+1 characters"},
        {"Zm9vY", "4k+1 characters"},
        {"=m9v", "'=' first"},
        {"Z=9v", "'=' second"},
        {"*m9v", "invalid first"},
        {"Z*9v", "invalid second"},
        {"Zm*v", "invalid third"},
        {"Zm9*", "invalid fourth"},
        {"Zm=*", "invalid fourth after a third '='"},
        {"Zm9v Zm9v", "space"},
        {"Zm9v\nZm9v", "line break"},
        {"Zg==Z", "4k+1 after padding"},
        {"Zg======", "'=' first in a later group"},
    };
    for (const auto& c : cases) {
        unsigned char data[16];
        EXPECT_EQ(base64_decode(c.text, data), 0u) << c.why << ": \"" << c.text << '"';
    }
}

// Each group of four is decoded by itself, so padded texts can be joined and '=' may occur before
// the end.
TEST(Base64, PaddingDoesNotEndTheText) {
    unsigned char data[16] = {};
    // "Zg==" gives "f", then "Zm8=" gives "fo".
    ASSERT_EQ(base64_decode("Zg==Zm8=", data), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "ffo");
    // A third '=' with a valid fourth character writes the top and the low byte.
    // "QQ=B": values 16,16,0,1 -> 24 bits 0x410001 -> bytes 0x41, 0x01.
    ASSERT_EQ(base64_decode("QQ=B", data), 2u);
    EXPECT_EQ(data[0], 0x41);
    // The skipped middle byte leaves no gap: the low byte follows the top one directly.
    EXPECT_EQ(data[1], 0x01);
}

}  // namespace
