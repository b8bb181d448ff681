// The id serialisation: NIP-01's seven escapes, the \u00XX form for other control characters,
// integer fields, and tags holding any JSON written as JSON.stringify writes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "events/event_serialize.h"
#include "handles.h"
#include "test_seed.h"

namespace {

// Both serialize() and expected() put this key in, so tests that use the pair differ in the other
// fields alone.
constexpr const char* PK = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

struct serialized_t {
    std::string text;
    // Set when the text holds a control character outside the seven short escapes, whichever style
    // was asked for.
    bool has_other_controls;
};

// A null tags_json stands for an event with no tags member. The defaults of 1 for created_at and
// kind match the "1,1" fixed in expected().
serialized_t serialize(const char* tags_json, const char* content, event_escape_t escape,
                       int64_t created_at = 1, int32_t kind = 1) {
    json_ptr tags(tags_json != nullptr ? cJSON_Parse(tags_json) : nullptr);
    if (tags_json != nullptr) {
        // Without this check a mistyped tags text would parse to null and quietly be tested as
        // absent tags.
        EXPECT_NE(tags, nullptr) << tags_json;
    }
    event_serialization_t out{};
    EXPECT_EQ(serialize_event_for_id(PK, created_at, kind, tags.get(), content, escape, &out), 0);
    // Holds only if the text is NUL-terminated exactly at its length and has no NUL inside.
    EXPECT_EQ(std::strlen(out.text.get()), out.length);
    return {std::string(out.text.get(), out.length), out.has_other_controls};
}

// Created_at and kind are fixed at 1 here, so a test with other integers has to spell out its own
// expected text. The tags and content are inserted as given and must already be escaped.
std::string expected(const std::string& tags, const std::string& content) {
    return std::string("[0,\"") + PK + "\",1,1," + tags + ",\"" + content + "\"]";
}

struct content_case_t {
    const char* name;
    const char* content;
    const char* nip01;     // the content as written between the quotes, NIP-01 escapes
    const char* controls;  // the same with \u00XX for other control characters
    bool has_other_controls;
};

// Literals are split after some hex escapes because \x takes in as many hex digits as follow:
// "\x01b" in one piece would be the single byte 0x1b, not 0x01 and the letter b.
const content_case_t CONTENT_CASES[] = {
    {"plain", "hello", "hello", "hello", false},
    {"empty", "", "", "", false},
    {"the seven escapes", "\"\\\n\r\t\b\f", "\\\"\\\\\\n\\r\\t\\b\\f", "\\\"\\\\\\n\\r\\t\\b\\f",
     false},
    {"slash, DEL and UTF-8 verbatim", "/\x7f\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa8",
     "/\x7f\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa8", "/\x7f\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa8",
     false},
    {"other control characters",
     "a\x01"
     "b\x1f"
     "c\x0b",
     "a\x01"
     "b\x1f"
     "c\x0b",
     "a\\u0001b\\u001fc\\u000b", true},
    {"control next to an escape", "\n\x1b[0m\"", "\\n\x1b[0m\\\"", "\\n\\u001b[0m\\\"", true},
};

TEST(SerializeEventForId, ContentEscapes) {
    for (const auto& c : CONTENT_CASES) {
        SCOPED_TRACE(c.name);
        const serialized_t nip01 = serialize("[]", c.content, EVENT_ESCAPE_NIP01);
        EXPECT_EQ(nip01.text, expected("[]", c.nip01));
        // The flag reports what the input holds: "a\x01" sets it in the NIP-01 style too, where
        // the byte goes out raw.
        EXPECT_EQ(nip01.has_other_controls, c.has_other_controls);
        const serialized_t controls = serialize("[]", c.content, EVENT_ESCAPE_CONTROLS);
        EXPECT_EQ(controls.text, expected("[]", c.controls));
        EXPECT_EQ(controls.has_other_controls, c.has_other_controls);
    }
}

struct tags_case_t {
    const char* name;
    const char* tags;  // JSON text, or null for no tags member
    // Written in the NIP-01 style, so a control character inside a tag stands here as its raw
    // byte.
    const char* written;
};

// Expected texts of the numbers are JSON.stringify's (node 20).
const tags_case_t TAGS_CASES[] = {
    {"absent", nullptr, "[]"},
    {"a string", "\"x\"", "[]"},
    {"an object", "{\"a\":1}", "[]"},
    {"empty", "[]", "[]"},
    {"string tags", "[ [\"e\", \"ab\"], [\"p\",\"cd\", \"wss://r/\"] ]",
     "[[\"e\",\"ab\"],[\"p\",\"cd\",\"wss://r/\"]]"},
    {"escapes inside tags", "[[\"t\",\"a\\\"b\\\\c\\nd\\u0001\"]]",
     "[[\"t\",\"a\\\"b\\\\c\\nd\x01\"]]"},
    {"other JSON values", "[[true,false,null,{\"k\":[1]}],[]]",
     "[[true,false,null,{\"k\":[1]}],[]]"},
    {"integers", "[[0,-0,100,-7,9007199254740993]]", "[[0,0,100,-7,9007199254740992]]"},
    {"fixed and exponent forms",
     "[[1.5,1e21,1e20,1e-7,1.5e-7,0.000001,0.0000015,123e-20,-2.5e300,5e-324,0.1,12345.678]]",
     "[[1.5,1e+21,100000000000000000000,1e-7,1.5e-7,0.000001,0.0000015,1.23e-18,-2.5e+300,"
     "5e-324,0.1,12345.678]]"},
    {"out of range number", "[[1e400]]", "[[null]]"},
};

TEST(SerializeEventForId, TagsAsWritten) {
    for (const auto& c : TAGS_CASES) {
        SCOPED_TRACE(c.name);
        // Numbers pass through a double: 9007199254740993 is 2^53 + 1 and comes out as
        // 9007199254740992, and 1e400 overflows to infinity and is written null. The fixed form
        // lasts up to 1e20, written with its twenty zeros, while 1e21 becomes 1e+21.
        EXPECT_EQ(serialize(c.tags, "x", EVENT_ESCAPE_NIP01).text, expected(c.written, "x"));
    }
}

TEST(SerializeEventForId, ControlsInTagsUseTheChosenStyle) {
    const serialized_t controls = serialize("[[\"k\\u0002\",\"v\"]]", "", EVENT_ESCAPE_CONTROLS);
    EXPECT_EQ(controls.text, expected("[[\"k\\u0002\",\"v\"]]", ""));
    EXPECT_TRUE(controls.has_other_controls);
}

TEST(SerializeEventForId, IntegersAtTheirLimits) {
    struct integer_case_t {
        const char* name;
        int64_t created_at;
        int32_t kind;
        const char* written;
    };
    const integer_case_t cases[] = {
        {"zero", 0, 0, "0,0"},
        {"maxima", INT64_MAX, INT32_MAX, "9223372036854775807,2147483647"},
        {"minima", INT64_MIN, INT32_MIN, "-9223372036854775808,-2147483648"},
    };
    // INT64_MAX has no exact double, which would round it to 9223372036854775808, so the digits
    // ending in 807 show that created_at is written as an integer all the way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialize("[]", "", EVENT_ESCAPE_NIP01, c.created_at, c.kind).text,
                  std::string("[0,\"") + PK + "\"," + c.written + ",[],\"\"]");
    }
}

// A byte-at-a-time escaper, the obvious form of what the serialiser does eight bytes a step.
std::string reference_escape(const std::string& text, event_escape_t escape) {
    std::string out;
    for (const unsigned char c : text) {
        // Pairs of a byte and the letter that follows its backslash. A newline is found at index
        // 8, which is even, and gives a backslash and the n at index 9. A plain n is found at
        // index 9, which is odd, so it is a letter of the table and is copied unchanged.
        const char* short_forms = "\"\"\\\\\bb\ff\nn\rr\tt";
        // For a zero byte strchr would find the terminator at index 14, an even position, and
        // found[1] would then read past the end of the table.
        const char* found = c != 0 ? std::strchr(short_forms, c) : nullptr;
        if (found != nullptr && (found - short_forms) % 2 == 0) {
            out += '\\';
            out += found[1];
        } else if (c < 0x20 && escape == EVENT_ESCAPE_CONTROLS) {
            char unicode[8];
            std::snprintf(unicode, sizeof unicode, "\\u%04x", c);
            out += unicode;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Random strings around the eight-byte steps, in both styles, against the byte-at-a-time form
// and, for the client style, against cJSON's compact printer as an independent escaper.
TEST(SerializeEventForId, SeededStringsMatchOtherEscapers) {
    const unsigned seed = test_seed("escaper");
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The bytes 0xc3 and 0xa9 are drawn separately, so many strings are not valid UTF-8; bytes
    // from 0x80 up must be copied as they are. No NUL is in the set because the content is passed
    // as a C string.
    const std::string alphabet = std::string("ab \"\\/\n\r\t\b\f\x01\x1f\x7f\xc3\xa9");
    for (int round = 0; round < 3000; ++round) {
        std::string content;
        // Lengths 0 to 39 cover none to four full eight-byte steps, with tails of zero to seven
        // bytes.
        const size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i) content += alphabet[random() % alphabet.size()];
        SCOPED_TRACE(testing::PrintToString(content));
        for (const event_escape_t escape : {EVENT_ESCAPE_NIP01, EVENT_ESCAPE_CONTROLS}) {
            EXPECT_EQ(serialize("[]", content.c_str(), escape).text,
                      expected("[]", reference_escape(content, escape)));
        }
        json_ptr array(cJSON_Parse((std::string("[0,\"") + PK + "\",1,1,[]]").c_str()));
        cJSON_AddItemToArray(array.get(), cJSON_CreateString(content.c_str()));
        json_text_ptr printed(cJSON_PrintUnformatted(array.get()));
        EXPECT_EQ(serialize("[]", content.c_str(), EVENT_ESCAPE_CONTROLS).text, printed.get());
    }
}

}  // namespace
