// The console log's escaping of values: every control character a terminal could act on, the
// backslash that keeps escaped text unambiguous, and cutting at whole escapes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "relay_log.h"

namespace {

// Runs the escaping in a buffer one byte longer than the capacity it is told, so that a write past
// the end changes the '#' there. With capacity 0 not even a NUL is written, so the buffer can't be
// read as a string and a marker is returned instead. Otherwise the returned length has to count
// the characters without the NUL.
std::string escaped(const std::string& text, size_t capacity) {
    std::vector<char> out(capacity + 1, '#');
    const size_t length = escape_log_text(text.c_str(), out.data(), capacity);
    EXPECT_EQ(out[capacity], '#');  // nothing written past the capacity
    if (capacity == 0) return "<nothing>";
    EXPECT_EQ(length, std::strlen(out.data()));
    return out.data();
}

struct escape_case_t {
    const char* name;
    std::string text;
    std::string expected;
};

const escape_case_t ESCAPE_CASES[] = {
    {"plain text", "sub-1 (total: 3)", "sub-1 (total: 3)"},
    {"empty", "", ""},
    {"line feed", "a\nb", "a\\nb"},
    {"carriage return", "a\rb", "a\\rb"},
    {"tab", "a\tb", "a\\tb"},
    {"escape of a colour code", "\x1b[32mgreen", "\\u001b[32mgreen"},
    {"bell", "\a", "\\u0007"},
    {"backspace", "ab\b", "ab\\u0008"},
    {"vertical tab and form feed", "\v\f", "\\u000b\\u000c"},
    {"unit separator, the last C0", "\x1f", "\\u001f"},
    {"space passes", " ", " "},
    {"delete", "\x7f", "\\u007f"},
    {"tilde passes", "~", "~"},
    {"backslash doubled", "a\\nb", "a\\\\nb"},
    {"C1 first: U+0080", "\xc2\x80", "\\u0080"},
    {"C1 control sequence introducer U+009B",
     "\xc2\x9b"
     "2J",
     "\\u009b2J"},
    {"C1 last: U+009F", "\xc2\x9f", "\\u009f"},
    {"U+00A0 passes", "\xc2\xa0", "\xc2\xa0"},
    {"other UTF-8 passes", "\xc3\x9b\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\x9b\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"lone C2 at the end", "\xc2", "\xc2"},
    {"a forged line", "x\n\x1b[32m[SUCCESS]\x1b[0m Server shutdown complete\n",
     "x\\n\\u001b[32m[SUCCESS]\\u001b[0m Server shutdown complete\\n"},
};

TEST(EscapeLogText, Cases) {
    for (const auto& c : ESCAPE_CASES) {
        SCOPED_TRACE(c.name);
        // Room for every byte to grow by the largest factor, plus the NUL, so no row is cut here.
        // The bell, for one, grows from one byte to six.
        EXPECT_EQ(escaped(c.text, c.text.size() * LOG_ESCAPE_GROWTH + 1), c.expected);
    }
}

// The buffer starts as "abc" to show that null text still leaves a terminated, empty string.
TEST(EscapeLogText, NullTextWritesNothing) {
    char out[4] = "abc";
    EXPECT_EQ(escape_log_text(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

// "ab\u001bz" is 9 characters and the NUL. Short of room, an escape is left out whole.
TEST(EscapeLogText, CutsOnlyAtWholeEscapes) {
    struct capacity_case_t {
        const char* name;
        size_t capacity;
        std::string expected;
    };
    // The capacity includes the NUL. At 8, "ab" and the six-character escape would need 9, so the
    // output ends at "ab"; the z is not written either, although it would fit. At 9 the escape
    // fits and the z is what is left out.
    const capacity_case_t cases[] = {
        {"no room at all", 0, "<nothing>"},   {"room for the NUL only", 1, ""},
        {"one short of the escape", 8, "ab"}, {"room for the escape", 9, "ab\\u001b"},
        {"exactly enough", 10, "ab\\u001bz"}, {"one more than enough", 11, "ab\\u001bz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped("ab\x1bz", c.capacity), c.expected);
    }
}

}  // namespace
