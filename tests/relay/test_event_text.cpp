// The EVENT message writers against the messages cJSON_Print gives for the trees the relay
// built before them: string and number printing, stored tags texts of every shape, stored rows
// from a real SQLite table, and live events, canonical and not. The seeded tables print their
// seed; OSTREL_EVENT_TEXT_SEED=<seed> replays one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "events/event_text.h"
#include "handles.h"

namespace {

// ---- the trees and prints of before, as stored_query.cpp, message_dispatch.cpp,
// subscription_manager.cpp and event_ingest.cpp built them ----

std::string printed(const cJSON* item) {
    // The formatted print puts arrays on one line with ", " between elements and objects on
    // several lines with tabs. Stored tags and messages are both expected in this layout.
    json_text_ptr text(cJSON_Print(item));
    // A failed print gives a marker text, so the comparison fails readably where a null would
    // crash.
    return text ? std::string(text.get()) : std::string("<print failed>");
}

// A NULL column adds no member at all, so the message lacks that name; it does not show null or an
// empty string.
void add_text_column(cJSON* event, const char* name, sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text != nullptr) cJSON_AddStringToObject(event, name, text);
}

// Clamps instead of wrapping: a stored kind of 2147483648 becomes 2147483647, where a bare cast
// would give a negative number.
int32_t saturate_to_int32(sqlite3_int64 value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The id column is at index first, with pubkey, created_at, kind, content, sig and tags after it.
// The tree is owned by message, event included once it is added, so one release frees everything.
std::string old_stored_message(const char* sub_id, sqlite3_stmt* stmt, int first) {
    json_ptr message(cJSON_CreateArray());
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("EVENT"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(sub_id));
    cJSON* event = cJSON_CreateObject();
    add_text_column(event, "id", stmt, first);
    add_text_column(event, "pubkey", stmt, first + 1);
    // The trip through double is part of the expected output: 2^53 + 1 loses its last bit here,
    // and the writers have to print the same rounded value.
    cJSON_AddNumberToObject(event, "created_at",
                            static_cast<double>(sqlite3_column_int64(stmt, first + 2)));
    cJSON_AddNumberToObject(event, "kind",
                            saturate_to_int32(sqlite3_column_int64(stmt, first + 3)));
    add_text_column(event, "content", stmt, first + 4);
    add_text_column(event, "sig", stmt, first + 5);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, first + 6));
    // cJSON_Parse does not insist on reaching the end of the text, so "[] junk" gives an empty
    // array. Text that does not parse, and a NULL column, fall back to [] on the next line.
    cJSON* tags = text != nullptr ? cJSON_Parse(text) : nullptr;
    cJSON_AddItemToObject(event, "tags", tags != nullptr ? tags : cJSON_CreateArray());
    cJSON_AddItemToArray(message.get(), event);
    return printed(message.get());
}

// The stored tags text of an event, as insert_event writes it.
std::string stored_tags_text(const cJSON* event) {
    const cJSON* tags = cJSON_GetObjectItem(event, "tags");
    // Absent tags and tags of another type are both stored as [].
    return cJSON_IsArray(tags) ? printed(tags) : std::string("[]");
}

// A live event after use_stored_tags, inside deliver_event's message.
std::string old_live_message(const char* sub_id, cJSON* event) {
    // This changes the event it is given, so a test that also runs the new writer on the same tree
    // must do that first.
    const cJSON* tags = cJSON_GetObjectItem(event, "tags");
    if (!cJSON_IsArray(tags)) {
        cJSON* empty = cJSON_CreateArray();
        if (tags != nullptr) {
            // Replacing keeps the member's position, while absent tags are added at the end; the
            // new writer has to follow both placements.
            cJSON_ReplaceItemInObject(event, "tags", empty);
        } else {
            cJSON_AddItemToObject(event, "tags", empty);
        }
    }
    json_ptr message(cJSON_CreateArray());
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("EVENT"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(sub_id));
    // The reference shares the event's members without owning them. Adding the event itself would
    // let message free it, and the caller's json_ptr would free it a second time.
    cJSON_AddItemToArray(message.get(), cJSON_CreateObjectReference(event->child));
    return printed(message.get());
}

// The tags value as it was printed inside an event object of a message.
std::string old_tags_at_event_depth(const char* text) {
    // cJSON indents by depth, so the tags are printed in their real place, two levels down, and
    // the text around them is cut off afterwards. Printed alone, an object inside the tags would
    // have two tabs fewer on each of its lines.
    json_ptr message(cJSON_CreateArray());
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("EVENT"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("s"));
    cJSON* event = cJSON_CreateObject();
    cJSON* tags = text != nullptr ? cJSON_Parse(text) : nullptr;
    cJSON_AddItemToObject(event, "tags", tags != nullptr ? tags : cJSON_CreateArray());
    cJSON_AddItemToArray(message.get(), event);
    const std::string whole = printed(message.get());
    const std::string head = "[\"EVENT\", \"s\", {\n\t\t\"tags\":\t", tail = "\n\t}]";
    // Both ends are checked, since the substr below is right only if the surroundings are exactly
    // these.
    EXPECT_EQ(whole.compare(0, head.size(), head), 0) << whole;
    EXPECT_EQ(whole.compare(whole.size() - tail.size(), tail.size(), tail), 0) << whole;
    return whole.substr(head.size(), whole.size() - head.size() - tail.size());
}

// ---- the writers, into std::string ----

std::string text_of(const text_buffer_t& buffer) {
    // A buffer that has not been written to may have null data, which reads as empty text.
    return buffer.data != nullptr ? std::string(buffer.data, buffer.length) : std::string();
}

// The writer is a parameter so that the copying path and the printing path go through the same
// checks.
std::string stored_tags(const char* text, int (*writer)(text_buffer_t*, const char*)) {
    text_buffer_t buffer{};
    text_buffer_guard guard(&buffer);
    EXPECT_EQ(writer(&buffer, text), 0);
    // The writer must leave the data NUL-terminated at its length.
    EXPECT_EQ(std::strlen(buffer.data), buffer.length);
    return text_of(buffer);
}

std::string live_message(const char* sub_id, const cJSON* event, const char* tags_text) {
    text_buffer_t object{}, message{};
    text_buffer_guard object_guard(&object), message_guard(&message);
    // The event object is written once without any subscription id, then wrapped for one
    // subscriber. The wrapper copies the object's bytes, so its indentation must already suit the
    // depth inside a message.
    EXPECT_EQ(write_live_event_object(&object, event, tags_text), 0);
    EXPECT_EQ(write_event_message(&message, sub_id, object.data, object.length), 0);
    return text_of(message);
}

std::string json_string(const char* text) {
    text_buffer_t buffer{};
    text_buffer_guard guard(&buffer);
    text_append_json_string(&buffer, text);
    return text_of(buffer);
}

// The compact print of a lone string is the same as the formatted one, so this serves as the
// reference for both.
std::string cjson_string(const char* text) {
    json_ptr item(cJSON_CreateString(text));
    json_text_ptr out(cJSON_PrintUnformatted(item.get()));
    return out.get();
}

std::string number_text(double value) {
    text_buffer_t buffer{};
    text_buffer_guard guard(&buffer);
    text_append_cjson_number(&buffer, value);
    return text_of(buffer);
}

std::string cjson_number(double value) {
    json_ptr item(cJSON_CreateNumber(value));
    return printed(item.get());
}

unsigned test_seed() {
    const char* replay = std::getenv("OSTREL_EVENT_TEXT_SEED");
    // Without the variable a new seed is drawn for each call. With it, the seeded tests that run
    // share that one seed.
    const unsigned seed = replay != nullptr
                              ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10))
                              : std::random_device{}();
    std::printf("seed %u (replay with OSTREL_EVENT_TEXT_SEED=%u)\n", seed, seed);
    return seed;
}

// ---- random events ----

// Pieces that strings are made of: every control character, quotes, backslashes, DEL, '/',
// and UTF-8 of two, three and four bytes (U+2028 among them).
const std::vector<std::string>& string_pieces() {
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> p = {"a",
                                      "Z",
                                      "0",
                                      " ",
                                      "\"",
                                      "\\",
                                      "/",
                                      "\x7f",
                                      "\xc3\xa9",
                                      "\xe2\x82\xac",
                                      "\xe2\x80\xa8",
                                      "\xf0\x9f\x98\x80",
                                      "\\u0041",
                                      "wss://relay.example.com",
                                      "#"};
        // Adds 0x01 to 0x1f as one-character strings: a count of 1 and the character. NUL is
        // absent because the pieces end up in C strings.
        for (char c = 1; c < 0x20; ++c) p.emplace_back(1, c);
        return p;
    }();
    return pieces;
}

std::string random_string(std::mt19937& rng) {
    const auto& pieces = string_pieces();
    // Mostly short; now and then long enough to cross the escaper's 4096-byte pieces.
    const size_t count = rng() % 20 == 0 ? 1000 + rng() % 3000 : rng() % 24;
    std::string s;
    for (size_t i = 0; i < count; ++i) s += pieces[rng() % pieces.size()];
    return s;
}

// The values lie on both sides of the points where the printed form changes: the int32 limits,
// 2^53, the fifteen-digit precision at 1e15, and the ends of the double range.
constexpr double TAG_NUMBERS[] = {0,
                                  -0.0,
                                  1,
                                  -1,
                                  2147483647.0,
                                  2147483648.0,
                                  -2147483648.0,
                                  -2147483649.0,
                                  9007199254740991.0,
                                  9007199254740993.0,
                                  1e15,
                                  1e16,
                                  1e17,
                                  1e21,
                                  0.1,
                                  0.30000000000000004,
                                  1.0 / 3,
                                  -2.5e-8,
                                  1e300,
                                  DBL_MAX,
                                  4.9e-324};

// Declared ahead because random_array and random_value call each other.
cJSON* random_value(std::mt19937& rng, int depth);

// Holds 0 to most elements. Passing depth + 1 to the elements is what brings the recursion to an
// end. The caller owns the array.
cJSON* random_array(std::mt19937& rng, int depth, size_t most) {
    cJSON* array = cJSON_CreateArray();
    const size_t count = rng() % (most + 1);
    for (size_t i = 0; i < count; ++i) cJSON_AddItemToArray(array, random_value(rng, depth + 1));
    return array;
}

// Mostly strings; sometimes numbers, literals, arrays and objects, nested a few levels.
cJSON* random_value(std::mt19937& rng, int depth) {
    const unsigned pick = rng() % 20;
    // From depth 4 on, picks 0 and 1 fall through to the string at the end, so nesting stops
    // there. Below it, arrays and objects come up once in twenty each.
    if (depth < 4 && pick == 0) return random_array(rng, depth, 3);
    if (depth < 4 && pick == 1) {
        cJSON* object = cJSON_CreateObject();
        for (unsigned i = rng() % 3; i > 0; --i) {
            // Member names are random strings as well, so they may need escaping, be empty or
            // repeat within an object; cJSON keeps repeated names when items are added this way.
            cJSON_AddItemToObject(object, random_string(rng).c_str(), random_value(rng, depth + 1));
        }
        return object;
    }
    if (pick == 2) return cJSON_CreateNumber(TAG_NUMBERS[rng() % std::size(TAG_NUMBERS)]);
    // A full 32-bit draw, so negative integers are as likely as positive ones.
    if (pick == 3) return cJSON_CreateNumber(static_cast<int32_t>(rng()));
    if (pick == 4) return rng() % 3 == 0 ? cJSON_CreateNull() : cJSON_CreateBool(rng() % 2);
    return cJSON_CreateString(random_string(rng).c_str());
}

// A tags array: tags of strings mostly, with the odd empty, nested or mixed one.
cJSON* random_tags(std::mt19937& rng) {
    cJSON* tags = cJSON_CreateArray();
    for (unsigned i = rng() % 6; i > 0; --i) {
        if (rng() % 4 == 0) {
            // Depth 1, since this array already lies inside the tags array; about a quarter of the
            // tags are made this way and may hold any kind of value.
            cJSON_AddItemToArray(tags, random_array(rng, 1, 4));
            continue;
        }
        cJSON* tag = cJSON_CreateArray();
        for (unsigned j = rng() % 4; j > 0; --j) {
            cJSON_AddItemToArray(tag, cJSON_CreateString(random_string(rng).c_str()));
        }
        cJSON_AddItemToArray(tags, tag);
    }
    return tags;
}

// Neighbours of the int32 limits test the clamping of kind, those of 2^53 the rounding to double,
// and the values around 10^15 the change from plain digits to an exponent.
constexpr int64_t INT64_EXTREMES[] = {0,
                                      -1,
                                      1700000000,
                                      INT32_MAX,
                                      int64_t{INT32_MAX} + 1,
                                      INT32_MIN,
                                      int64_t{INT32_MIN} - 1,
                                      (int64_t{1} << 53) - 1,
                                      (int64_t{1} << 53) + 1,
                                      999999999999999,
                                      1000000000000000,
                                      10000000000000000,
                                      INT64_MAX,
                                      INT64_MIN};

int64_t random_int64(std::mt19937& rng) {
    if (rng() % 2 == 0) return INT64_EXTREMES[rng() % std::size(INT64_EXTREMES)];
    const int64_t wide = static_cast<int64_t>((uint64_t{rng()} << 32) | rng());
    // Shifting by 0 to 63 bits spreads the values over all magnitudes. Unshifted draws would
    // nearly all have eighteen or nineteen digits.
    return wide >> (rng() % 64);
}

}  // namespace

// ---- strings and numbers ----

TEST(TextAppendJsonString, EveryByteAsCJsonPrintsIt) {
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        // The letters on either side show that an escape neither swallows nor alters its
        // neighbours. Bytes from 0x80 up stand alone here, which is not valid UTF-8, and must pass
        // through as cJSON passes them.
        const char text[] = {'x', static_cast<char>(c), 'y', '\0'};
        EXPECT_EQ(json_string(text), cjson_string(text));
    }
    // A null pointer is written as an empty string. The expected text is spelled out, as there is
    // no cJSON string item to print for null.
    EXPECT_EQ(json_string(nullptr), "\"\"");
    EXPECT_EQ(json_string(""), "\"\"");
}

// Long strings go through the escaper in 4096-byte pieces; escapes at and across the joins.
TEST(TextAppendJsonString, PieceBoundaries) {
    for (const size_t length : {4095u, 4096u, 4097u, 8191u, 8192u, 8193u, 20000u}) {
        for (const char special : {'\n', '\x01', '"', 'a'}) {
            SCOPED_TRACE(std::to_string(length) + " with " + std::to_string(special));
            // With 'a' as the special character the filler is 0x1f, so nearly every byte grows to
            // six and a plain byte sits at the joins. With the other three the filler is plain and
            // the escapes sit at the joins.
            std::string text(length, special == 'a' ? '\x1f' : 'a');
            // Index 4095 is the last byte of the first piece, 4096 the first of the second and
            // 8191 the last of the second. Positions beyond a shorter text are skipped, such as
            // 4095 in a text of 4095 bytes.
            for (size_t at : {size_t{0}, size_t{4095}, size_t{4096}, size_t{8191}, length - 1}) {
                if (at < length) text[at] = special;
            }
            EXPECT_EQ(json_string(text.c_str()), cjson_string(text.c_str()));
        }
    }
}

struct number_case_t {
    const char* name;
    double value;
    // The text is spelled out so the format is pinned down apart from the comparison with cJSON.
    const char* written;
};

// Fifteen significant digits are tried first, and seventeen are used when reading them back
// differs by more than DBL_EPSILON relative to the value. For 2^53 - 1 the fifteen digits are off
// by 1 with about 2 allowed, so they stay. For 2^63 they are off by 4192 with 2048 allowed, so
// seventeen are written. DBL_MAX rounds up past the range and reads back as infinity, which passes
// the test, so its fifteen digits stay.
const number_case_t NUMBER_CASES[] = {
    {"zero", 0, "0"},
    {"negative zero keeps its sign", -0.0, "-0"},
    {"int32 max", 2147483647.0, "2147483647"},
    {"2^31", 2147483648.0, "2147483648"},
    {"int32 min", -2147483648.0, "-2147483648"},
    {"-2^31 - 1", -2147483649.0, "-2147483649"},
    {"2^53 - 1 loses digits", 9007199254740991.0, "9.00719925474099e+15"},
    {"2^53 + 1 (rounds to 2^53)", 9007199254740993.0, "9.00719925474099e+15"},
    {"just below 1e15", 999999999999999.0, "999999999999999"},
    {"1e15", 1e15, "1e+15"},
    {"1e16", 1e16, "1e+16"},
    {"1e17", 1e17, "1e+17"},
    {"1e21", 1e21, "1e+21"},
    {"2^63 takes 17 digits", 9223372036854775807.0, "9.2233720368547758e+18"},
    {"one tenth", 0.1, "0.1"},
    {"close enough at 15 digits", 0.30000000000000004, "0.3"},
    {"a third takes 17 digits", 1.0 / 3, "0.33333333333333331"},
    {"negative fraction", -2.5e-8, "-2.5e-08"},
    {"17 digits for a long integer", 123456789012345678.0, "1.2345678901234568e+17"},
    {"largest double reads back as inf", DBL_MAX, "1.79769313486232e+308"},
    {"smallest normal", DBL_MIN, "2.2250738585072014e-308"},
    {"smallest subnormal", 4.9e-324, "4.94065645841247e-324"},
    {"NaN", NAN, "null"},
    {"infinity", INFINITY, "null"},
    {"negative infinity", -INFINITY, "null"},
};

TEST(TextAppendCJsonNumber, Cases) {
    for (const auto& c : NUMBER_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(number_text(c.value), c.written);
        // The second comparison ties the expected texts to the cJSON that is linked in.
        EXPECT_EQ(number_text(c.value), cjson_number(c.value));
    }
}

TEST(TextAppendCJsonNumber, SeededDifferentialAgainstCJson) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The 64-bit generator is used because one draw must fill a whole double.
    std::mt19937_64 rng(seed);
    int mismatches = 0;
    // Stopping after ten mismatches keeps one systematic difference from flooding the output.
    for (int i = 0; i < 300000 && mismatches < 10; ++i) {
        const uint64_t bits = rng();
        double value;
        switch (i % 4) {
            case 0:
                std::memcpy(&value, &bits, sizeof value);  // any double, NaNs included
                break;
            case 1:
                // Integers of all sizes and both signs, the shift deciding how many bits remain.
                value = static_cast<double>(static_cast<int64_t>(bits) >> (bits % 64));
                break;
            case 2:
                // Quotients of a number below 10^8 and a divisor from 1 to 100000: ordinary
                // fractions, many of which need the full seventeen digits.
                value = static_cast<double>(bits % 100000000) /
                        static_cast<double>(1 + (bits >> 40) % 100000);
                break;
            default:
                // A 53-bit mantissa scaled by 2^-150 to 2^49, which gives very small to large
                // values with all their bits in use.
                value =
                    std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 200) - 150);
                break;
        }
        const std::string ours = number_text(value), theirs = cjson_number(value);
        if (ours != theirs) {
            ++mismatches;
            // The hexfloat form shows the exact double, so a failing value can be copied into
            // NUMBER_CASES.
            ADD_FAILURE() << std::hexfloat << value << ": " << ours << " vs " << theirs;
        }
    }
}

// ---- stored tags texts ----

struct tags_case_t {
    const char* name;
    const char* text;  // null for a NULL column
    // False means the text is parsed and printed again, not that the result must differ:
    // "[2147483648]" prints back the same and is still declined.
    bool verbatim;     // copied as it is
};

// The copying path accepts 64 levels and no more. At 1001 levels cJSON's default nesting limit of
// 1000 makes the parse fail, so the expected output is []. These strings must stay above
// TAGS_CASES, which keeps pointers into them and is initialised after them.
const std::string DEPTH_64 = std::string(64, '[') + std::string(64, ']');
const std::string DEPTH_65 = std::string(65, '[') + std::string(65, ']');
const std::string DEPTH_1001 = std::string(1001, '[') + std::string(1001, ']');
// The value is longer than two 4096-byte pieces, with an escape near the end.
const std::string LONG_TAG = "[[\"e\", \"" + std::string(9000, 'x') + "\\n\"]]";

const tags_case_t TAGS_CASES[] = {
    {"NULL column", nullptr, false},
    {"empty text", "", false},
    {"empty array", "[]", true},
    {"ordinary tags", "[[\"e\", \"5c83\"], [\"p\", \"f7234bd4\", \"wss://r.example\"]]", true},
    {"empty and nested arrays", "[[], [[]], [[\"a\"], []]]", true},
    {"the escapes cJSON writes", "[[\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u000b\\u000e\\u001f\"]]",
     true},
    {"UTF-8, DEL and '/' verbatim", "[[\"\xc3\xa9\xf0\x9f\x98\x80\x7f/\"]]", true},
    {"int32 limits and literals", "[[-2147483648, 2147483647, 0, -1, true, false, null]]", true},
    {"a bare string", "\"x\"", true},
    {"a bare integer", "7", true},
    {"long value", LONG_TAG.c_str(), true},
    {"64 deep", DEPTH_64.c_str(), true},
    {"65 deep is printed again", DEPTH_65.c_str(), false},
    {"deeper than cJSON parses", DEPTH_1001.c_str(), false},
    {"compact layout", "[[\"e\",\"x\"]]", false},
    {"leading whitespace", " [[\"e\", \"x\"]]", false},
    {"trailing newline", "[[\"e\", \"x\"]]\n", false},
    {"space inside brackets", "[ ]", false},
    {"newline inside brackets", "[\n]", false},
    {"escaped slash", "[[\"a\\/b\"]]", false},
    {"letter as \\u0041", "[[\"\\u0041\"]]", false},
    {"uppercase hex", "[[\"\\u001F\"]]", false},
    {"\\u0008 for \\b", "[[\"\\u0008\"]]", false},
    {"\\u00e9", "[[\"\\u00e9\"]]", false},
    {"NUL escape cuts the string", "[[\"a\\u0000b\"]]", false},
    {"surrogate pair", "[[\"\\ud83d\\ude00\"]]", false},
    {"lone surrogate", "[[\"\\ud83d\"]]", false},
    {"unknown escape", "[[\"\\q\"]]", false},
    {"raw tab in a string", "[[\"a\tb\"]]", false},
    {"raw control in a string", "[[\"a\x01z\"]]", false},
    {"trailing junk", "[] junk", false},
    {"two values", "[] []", false},
    {"unterminated", "[[\"e\", ", false},
    {"unterminated string", "[[\"e", false},
    {"dangling comma", "[1, ]", false},
    {"not JSON", "nope", false},
    {"object inside", "[[\"e\"], {\"a\": 1}]", false},
    {"objects nested in tags", "[{\"a\":[{\"b\":{}}]}, [{}]]", false},
    {"an object", "{\"e\": [\"x\"]}", false},
    {"an empty object", "{}", false},
    {"fraction", "[1.5]", false},
    {"exponent", "[1e2]", false},
    {"negative zero", "[-0]", false},
    {"leading zero", "[01]", false},
    {"plus sign", "[+1]", false},
    {"2^31", "[2147483648]", false},
    {"-2^31 - 1", "[-2147483649]", false},
    {"eleven digits", "[10000000000]", false},
    {"1.0", "[1.0]", false},
    {"cut literal", "[tru]", false},
};

TEST(StoredTags, AsCJsonPrintedThemInsideTheEvent) {
    for (const auto& c : TAGS_CASES) {
        SCOPED_TRACE(c.name);
        const std::string expected = old_tags_at_event_depth(c.text);
        // A wrong "true" would send unchecked stored text to clients, and a wrong "false" would
        // merely cost time, so the flag is checked apart from the output.
        EXPECT_EQ(tags_text_is_verbatim(c.text), c.verbatim);
        EXPECT_EQ(stored_tags(c.text, text_append_stored_tags), expected);
        // The printing path is run on the texts fit for copying too, which shows that the choice
        // of path does not change the bytes.
        EXPECT_EQ(stored_tags(c.text, text_append_reprinted_tags), expected);
        if (c.verbatim) {
            // Guards the table itself: a case marked verbatim must be one that cJSON gives back
            // unchanged.
            EXPECT_EQ(expected, c.text);
        }
    }
}

// Texts as ingestion writes them, other layouts of them and damaged ones: the output is what
// cJSON gave, and whatever the fast path accepts, printing it again gives back unchanged.
TEST(StoredTags, SeededTextsMatchCJsonAndTheFastPathIsExact) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int verbatim = 0;
    for (int i = 0; i < 3000; ++i) {
        json_ptr tags(random_tags(rng));
        // One text in four is compact, so it usually lacks the space after a comma that the
        // copying path requires; the others are in the layout that is stored.
        std::string text =
            rng() % 4 == 0 ? std::string(json_text_ptr(cJSON_PrintUnformatted(tags.get())).get())
                           : printed(tags.get());
        if (rng() % 4 == 0 && !text.empty()) {
            const char noise[] = {' ', '\n', ',', ']', '[', '"', '\\', '0', '.', 'e', 'u', '\t'};
            // A single stray character goes in before an existing one. It may land inside a string
            // and leave the JSON valid, or break the structure, and both outcomes must match
            // cJSON.
            text.insert(text.begin() + rng() % text.size(), noise[rng() % std::size(noise)]);
        }
        SCOPED_TRACE(text);
        if (tags_text_is_verbatim(text.c_str())) {
            ++verbatim;
            // Checks the direction that matters: accepting a text implies that parsing and
            // printing it would give the same bytes.
            EXPECT_EQ(stored_tags(text.c_str(), text_append_reprinted_tags), text);
        }
        EXPECT_EQ(stored_tags(text.c_str(), text_append_stored_tags),
                  old_tags_at_event_depth(text.c_str()));
    }
    EXPECT_GT(verbatim, 300);  // the fast path is taken for the common case
}

// ---- stored rows ----

struct stored_row_t {
    const char* id;  // null columns are NULL
    const char* pubkey;
    int64_t created_at;
    // Wider than the 32 bits that are printed, so rows can hold kinds that need clamping.
    int64_t kind;
    const char* content;
    const char* sig;
    const char* tags;
};

// Among these are a row with NULL in all its text columns, one with empty texts, and integers one
// step beyond the int32 limits. The tags include trailing junk, an object that needs new
// indentation and an escape that cJSON prints as a plain letter.
const stored_row_t STORED_CASES[] = {
    {"ab", "cd", 1700000000, 1, "hello", "ef", "[[\"e\", \"x\"]]"},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {"", "", -1, -1, "", "", ""},
    {"a", "b", INT64_MAX, int64_t{INT32_MAX} + 1, "c", "d", "[] junk"},
    {"a", "b", INT64_MIN, int64_t{INT32_MIN} - 1, "c", "d", "[{\"k\": [1, {\"x\": null}]}]"},
    {"a", "b", (int64_t{1} << 53) + 1, INT64_MAX, "\"\\\n\x01\x7f", "d", "[[\"\\u0041\"]]"},
    {"a", "b", 1000000000000000, INT64_MIN, "\xf0\x9f\x98\x80", nullptr, "{}"},
};

// An in-memory table with one column before the event's seven, so first_column is 1.
struct StoredRows : ::testing::Test {
    sqlite3* db = nullptr;
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE events (pad INTEGER, id TEXT, pubkey TEXT, created_at "
                               "INTEGER, kind INTEGER, content TEXT, sig TEXT, tags TEXT)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(db); }

    // Parameters 1 to 7 follow the event's columns in order, the constant 7 filling the pad
    // column. An ASSERT that fails here returns from insert alone, and the calling test goes on.
    void insert(const stored_row_t& r) {
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO events VALUES (7, ?, ?, ?, ?, ?, ?, ?)", -1,
                                     &raw, nullptr),
                  SQLITE_OK);
        // The statement is owned from here on, so the early return of a failing ASSERT below does
        // not leak it.
        stmt_ptr stmt(raw);
        const char* texts[] = {r.id, r.pubkey, r.content, r.sig, r.tags};
        // The texts take parameters 1, 2, 5, 6 and 7; parameters 3 and 4 are the two integers
        // bound after the loop.
        const int text_params[] = {1, 2, 5, 6, 7};
        for (int i = 0; i < 5; ++i) {
            // A parameter left unbound is NULL in SQLite, which is how a null field becomes a NULL
            // column.
            if (texts[i] != nullptr) {
                sqlite3_bind_text(raw, text_params[i], texts[i], -1, SQLITE_TRANSIENT);
            }
        }
        sqlite3_bind_int64(raw, 3, r.created_at);
        sqlite3_bind_int64(raw, 4, r.kind);
        ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE);
    }

    // Every row's message by both writers, checked against the message of before.
    void expect_rows_as_before(const char* sub_id) {
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM events ORDER BY rowid", -1, &raw, nullptr),
                  SQLITE_OK);
        stmt_ptr stmt(raw);
        int rows = 0;
        // The buffers are shared by the rows and reset before each one, so text left over from a
        // longer row would show up in the comparison.
        text_buffer_t object{}, message{}, whole{};
        text_buffer_guard guards[] = {text_buffer_guard(&object), text_buffer_guard(&message),
                                      text_buffer_guard(&whole)};
        while (sqlite3_step(raw) == SQLITE_ROW) {
            SCOPED_TRACE("row " + std::to_string(++rows));
            for (text_buffer_t* b : {&object, &message, &whole}) text_buffer_reset(b);
            // The reference and both writers read the same current row; the statement is not
            // stepped until they are done.
            const std::string expected = old_stored_message(sub_id, raw, 1);
            ASSERT_EQ(write_stored_event_object(&object, raw, 1), 0);
            ASSERT_EQ(write_event_message(&message, sub_id, object.data, object.length), 0);
            // The one-step writer has to give the same bytes as writing the object and then
            // wrapping it.
            ASSERT_EQ(write_stored_event_message(&whole, sub_id, raw, 1), 0);
            EXPECT_EQ(text_of(message), expected);
            EXPECT_EQ(text_of(whole), expected);
        }
        // Fails if the query returned nothing, for instance after failed inserts, when the loop
        // would have checked no row.
        EXPECT_GT(rows, 0);
    }
};

TEST_F(StoredRows, NullColumnsAndExtremesAsBefore) {
    // Rows are read back by rowid, so "row 3" in a failure is the third entry of STORED_CASES.
    for (const auto& r : STORED_CASES) insert(r);
    expect_rows_as_before("sub");
}

TEST_F(StoredRows, OrdinaryRowIsLaidOutAsCJsonPrintsIt) {
    insert(STORED_CASES[0]);
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM events", -1, &raw, nullptr), SQLITE_OK);
    stmt_ptr stmt(raw);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
    text_buffer_t buffer{};
    text_buffer_guard guard(&buffer);
    ASSERT_EQ(write_stored_event_message(&buffer, "s", raw, 1), 0);
    // The layout is written out in full, so a mistake shared by the writer and old_stored_message
    // would still be noticed.
    EXPECT_EQ(text_of(buffer),
              "[\"EVENT\", \"s\", {\n\t\t\"id\":\t\"ab\",\n\t\t\"pubkey\":\t\"cd\",\n\t\t"
              "\"created_at\":\t1700000000,\n\t\t\"kind\":\t1,\n\t\t\"content\":\t\"hello\",\n\t\t"
              "\"sig\":\t\"ef\",\n\t\t\"tags\":\t[[\"e\", \"x\"]]\n\t}]");
}

TEST_F(StoredRows, SeededRowsAsBefore) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Stored texts that random_tags does not produce: NULL, empty, damaged, oddly spaced, or
    // holding escapes and numbers that cJSON writes differently.
    const char* odd_tags[] = {nullptr,       "",
                              "[] junk",     " [ [\"e\" , \"x\" ] ] ",
                              "[[\"\\/\"]]", "[[\"\\u00C9\"]]",
                              "{}",          "[[\"a\\u0000\"]]",
                              "not json",    "[1.50, -0, 1E3]"};
    // Five texts per row: index i * 5 is the tags and the next four are id, pubkey, content and
    // sig. The list is completed before the second loop takes pointers into it, since growing the
    // vector could move the strings.
    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) {
        json_ptr tags(random_tags(rng));
        // An empty string marks a row that gets one of odd_tags; printed tags are at least "[]",
        // so the two cannot be confused.
        texts.push_back(rng() % 5 == 0 ? "" : printed(tags.get()));
        for (int j = 0; j < 4; ++j) texts.push_back(random_string(rng));
    }
    for (int i = 0; i < 600; ++i) {
        // About one text column in ten is NULL. The pointers stay valid because texts no longer
        // changes.
        const auto text = [&](int j) {
            return rng() % 10 == 0 ? nullptr : texts[i * 5 + j].c_str();
        };
        const char* tags =
            texts[i * 5].empty() ? odd_tags[rng() % std::size(odd_tags)] : texts[i * 5].c_str();
        insert({text(1), text(2), random_int64(rng), random_int64(rng), text(3), text(4), tags});
    }
    // The subscription id needs escaping as well: it holds a newline, another control character, a
    // quote and a two-byte letter.
    expect_rows_as_before("sub\n\x01\"\xc3\xa9");
}

// ---- live events ----

// The event object as the writer should lay it out: the members given, in that order.
std::string object_text(const std::vector<std::pair<const char*, std::string>>& members) {
    std::string text = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        // The values are inserted as they are and must be finished JSON, with quotes around
        // strings. Two tabs are the indentation of members of an object that is itself an element
        // of the message array.
        text += (i == 0 ? "" : ",\n") + std::string("\t\t\"") + members[i].first + "\":\t" +
                members[i].second;
    }
    // The closing brace stands one tab in, a level above the members.
    return text + "\n\t}";
}

struct live_case_t {
    const char* name;
    const char* event;      // as the client sent it
    const char* tags_text;  // as stored
    // A vector and not a map, because the order of the members is part of what is tested.
    std::vector<std::pair<const char*, std::string>> written;
};

// The first member of a name counts, in any letter case, and keeps its place. A created_at of 1e20
// is clamped to INT64_MAX and then printed as a double, giving 9.2233720368547758e+18, while a
// kind of 1e10 becomes 2147483647. An object in the stored tags moves two tabs deeper: its members
// go from two tabs to four and its brace from one to three.
const live_case_t LIVE_CASES[] = {
    {"second content member is left out",
     R"({"id":"i","content":"first","pubkey":"p","created_at":5,"kind":1,"content":"second",)"
     R"("sig":"s","tags":[]})",
     "[]",
     {{"id", "\"i\""},
      {"content", "\"first\""},
      {"pubkey", "\"p\""},
      {"created_at", "5"},
      {"kind", "1"},
      {"sig", "\"s\""},
      {"tags", "[]"}}},
    {"names in any case are written lowercase",
     R"({"ID":"i","PubKey":"p","Created_At":5,"Kind":1,"CONTENT":"c","SIG":"s","Tags":[["t"]]})",
     "[[\"t\"]]",
     {{"id", "\"i\""},
      {"pubkey", "\"p\""},
      {"created_at", "5"},
      {"kind", "1"},
      {"content", "\"c\""},
      {"sig", "\"s\""},
      {"tags", "[[\"t\"]]"}}},
    {"fractions are truncated",
     R"({"id":"i","pubkey":"p","created_at":1.9,"kind":-1.5,"content":"","sig":"s","tags":[]})",
     "[]",
     {{"id", "\"i\""},
      {"pubkey", "\"p\""},
      {"created_at", "1"},
      {"kind", "-1"},
      {"content", "\"\""},
      {"sig", "\"s\""},
      {"tags", "[]"}}},
    {"out of range saturates",
     R"({"id":"i","pubkey":"p","created_at":1e20,"kind":1e10,"content":"","sig":"s","tags":[]})",
     "[]",
     {{"id", "\"i\""},
      {"pubkey", "\"p\""},
      {"created_at", "9.2233720368547758e+18"},
      {"kind", "2147483647"},
      {"content", "\"\""},
      {"sig", "\"s\""},
      {"tags", "[]"}}},
    {"out of range below saturates",
     R"({"id":"i","pubkey":"p","created_at":-1e300,"kind":-1e10,"content":"","sig":"s"})",
     nullptr,
     {{"id", "\"i\""},
      {"pubkey", "\"p\""},
      {"created_at", "-9.2233720368547758e+18"},
      {"kind", "-2147483648"},
      {"content", "\"\""},
      {"sig", "\"s\""},
      {"tags", "[]"}}},
    {"extra members are left out",
     R"({"extra":{"a":1},"id":"i","pubkey":"p","created_at":5,"kind":1,"content":"c",)"
     R"("relays":["x"],"sig":"s","tags":[],"z":null})",
     "[]",
     {{"id", "\"i\""},
      {"pubkey", "\"p\""},
      {"created_at", "5"},
      {"kind", "1"},
      {"content", "\"c\""},
      {"sig", "\"s\""},
      {"tags", "[]"}}},
    {"absent tags go last",
     R"({"tags_x":1,"sig":"s","content":"c","kind":1,"created_at":5,"pubkey":"p","id":"i"})",
     "[]",
     {{"sig", "\"s\""},
      {"content", "\"c\""},
      {"kind", "1"},
      {"created_at", "5"},
      {"pubkey", "\"p\""},
      {"id", "\"i\""},
      {"tags", "[]"}}},
    {"tags that are not an array are [] in their place",
     R"({"id":"i","TAGS":"x","pubkey":"p","created_at":5,"kind":1,"content":"c","sig":"s",)"
     R"("tags":[["late"]]})",
     "[]",
     {{"id", "\"i\""},
      {"tags", "[]"},
      {"pubkey", "\"p\""},
      {"created_at", "5"},
      {"kind", "1"},
      {"content", "\"c\""},
      {"sig", "\"s\""}}},
    {"tags first, with an object at their depth",
     R"({"tags":[{"a":[]}],"id":"i","pubkey":"p","created_at":5,"kind":1,"content":"c",)"
     R"("sig":"s"})",
     "[{\n\t\t\"a\":\t[]\n\t}]",
     {{"tags", "[{\n\t\t\t\t\"a\":\t[]\n\t\t\t}]"},
      {"id", "\"i\""},
      {"pubkey", "\"p\""},
      {"created_at", "5"},
      {"kind", "1"},
      {"content", "\"c\""},
      {"sig", "\"s\""}}},
    {"a string member that is not a string is stored as \"\"",
     R"({"id":"i","pubkey":"p","created_at":5,"kind":1,"content":7,"sig":"s","tags":[]})",
     "[]",
     {{"id", "\"i\""},
      {"pubkey", "\"p\""},
      {"created_at", "5"},
      {"kind", "1"},
      {"content", "\"\""},
      {"sig", "\"s\""},
      {"tags", "[]"}}},
};

TEST(LiveEventObject, SevenMembersOnceAsStored) {
    for (const auto& c : LIVE_CASES) {
        SCOPED_TRACE(c.name);
        json_ptr event(cJSON_Parse(c.event));
        ASSERT_NE(event, nullptr);
        // Compared with the whole message, so an extra or repeated member fails the test as a
        // missing one does.
        EXPECT_EQ(live_message("s", event.get(), c.tags_text),
                  "[\"EVENT\", \"s\", " + object_text(c.written) + "]");
    }
}

TEST(LiveEventObject, MisuseAndFailedBuffers) {
    text_buffer_t buffer{};
    text_buffer_guard guard(&buffer);
    json_ptr array(cJSON_Parse("[1]"));
    EXPECT_EQ(write_live_event_object(&buffer, nullptr, "[]"), -1);
    // An array is refused too: the event has to be a JSON object.
    EXPECT_EQ(write_live_event_object(&buffer, array.get(), "[]"), -1);
    EXPECT_EQ(write_event_message(&buffer, nullptr, "{}", 2), -1);
    EXPECT_EQ(write_event_message(&buffer, "s", nullptr, 0), -1);
    EXPECT_EQ(write_stored_event_object(&buffer, nullptr, 0), -1);
    // Refused calls must leave nothing behind, or half an event could end up in front of the next
    // message.
    EXPECT_EQ(buffer.length, 0u);
    json_ptr event(cJSON_Parse(R"({"id":"i"})"));
    buffer.failed = 1;  // as after an allocation failure
    // A failed buffer refuses further writes even when the arguments are good, so a writer may
    // append several pieces and look at the outcome once.
    EXPECT_EQ(write_live_event_object(&buffer, event.get(), "[]"), -1);
    EXPECT_EQ(write_event_message(&buffer, "s", "{}", 2), -1);
    EXPECT_EQ(buffer.length, 0u);
    // Resetting clears the failure, and the same buffer can be used again.
    text_buffer_reset(&buffer);
    EXPECT_EQ(write_live_event_object(&buffer, event.get(), nullptr), 0);
    // Members the event lacks are not made up, except for tags, which a null tags text gives as
    // [].
    EXPECT_EQ(text_of(buffer), object_text({{"id", "\"i\""}, {"tags", "[]"}}));
}

// Canonical events (the seven members in any order, integers, tags of any JSON) sent to a
// subscriber: the same bytes as the client's own tree printed in the message before.
TEST(LiveEventObject, SeededCanonicalEventsAsBefore) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const char* names[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};
    for (int i = 0; i < 1500; ++i) {
        std::vector<const char*> order(std::begin(names), std::end(names));
        // The output follows the order in which the client sent the members, so shuffling them
        // tests more than one fixed layout.
        std::shuffle(order.begin(), order.end(), rng);
        json_ptr built(cJSON_CreateObject());
        for (const char* name : order) {
            cJSON* value = nullptr;
            if (std::strcmp(name, "created_at") == 0) {
                value = cJSON_CreateNumber(static_cast<double>(random_int64(rng)));
            } else if (std::strcmp(name, "kind") == 0) {
                // The cast keeps the low 32 bits, so the kind is in range by construction.
                // Clamping is left to LIVE_CASES, since old_live_message does not do it.
                value = cJSON_CreateNumber(static_cast<int32_t>(random_int64(rng)));
            } else if (std::strcmp(name, "tags") == 0) {
                value = random_tags(rng);
            } else {
                value = cJSON_CreateString(random_string(rng).c_str());
            }
            cJSON_AddItemToObject(built.get(), name, value);
        }
        // One event in ten has no tags, and both sides must then put [] at the end.
        if (rng() % 10 == 0) cJSON_DeleteItemFromObject(built.get(), "tags");
        // The event as the relay receives it: parsed from the client's text.
        json_ptr event(cJSON_Parse(json_text_ptr(cJSON_PrintUnformatted(built.get())).get()));
        ASSERT_NE(event, nullptr);
        // Printed on its own at depth 0, as it is stored, so objects inside the tags have to be
        // indented again by the writer.
        const std::string tags_text = stored_tags_text(event.get());
        const std::string sub_id = random_string(rng);
        // The new writer runs first because old_live_message adds an empty tags array to an event
        // without one; in the other order the absent case would go untested.
        const std::string ours = live_message(sub_id.c_str(), event.get(), tags_text.c_str());
        EXPECT_EQ(ours, old_live_message(sub_id.c_str(), event.get()));
    }
}
