// UTF-8 validation of client text, at the edges of each sequence length.
#include <gtest/gtest.h>

#include <string>

#include "events/utf8.h"

namespace {

// The bytes are a std::string because one case holds a NUL, which would end a plain C string
// early.
struct utf8_case_t {
    const char* name;
    std::string bytes;
    bool valid;
};

// Overlong cases sit just below the lowest value of their length: c1 bf would give 0x7f, which
// fits in one byte, while c2 80 gives 0x80, the first that needs two.
const utf8_case_t UTF8_CASES[] = {
    {"empty", "", true},
    {"ASCII with a NUL", std::string("a\0b", 3), true},
    {"two bytes, lowest", "\xc2\x80", true},
    {"two bytes, overlong", "\xc1\xbf", false},
    {"three bytes, lowest", "\xe0\xa0\x80", true},
    {"three bytes, overlong", "\xe0\x9f\xbf", false},
    {"last before the surrogates", "\xed\x9f\xbf", true},
    {"a surrogate", "\xed\xa0\x80", false},
    {"four bytes (an emoji)", "\xf0\x9f\x98\x80", true},
    {"four bytes, overlong", "\xf0\x8f\xbf\xbf", false},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false},
    {"lead byte 0xff", "\xff", false},
    {"lone continuation byte", "\x80", false},
    {"sequence cut short at the end", "ok\xe2\x82", false},
    {"bad third byte", "\xe2\x82\x28", false},
    {"lead byte then ASCII", "\xc3\x28", false},
};

TEST(Utf8, Cases) {
    for (const auto& c : UTF8_CASES) {
        SCOPED_TRACE(c.name);
        // The length is passed along, so text after a NUL is checked too.
        EXPECT_EQ(is_valid_utf8(c.bytes.data(), c.bytes.size()), c.valid);
    }
}

}  // namespace
