// The id serialisation of an event. One writer runs twice over the tree: first to bound the
// text's size, then to fill a buffer of that size, so the text is never reallocated.
#include "event_serialize.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// The most bytes one input byte of a string can become.
constexpr size_t MAX_ESCAPED_NIP01 = 2;     // \n
constexpr size_t MAX_ESCAPED_CONTROLS = 6;  // \u001f

// The first pass: an upper bound of the text's size. Everything but strings is counted
// exactly; a string counts as if each byte took its longest escape, so it is only measured.
struct bound_sink_t {
    size_t length;
    size_t expansion;

    void put(char) { ++length; }
    void put(const char*, size_t count) { length += count; }
    void string(const char* text, event_escape_t) { length += std::strlen(text) * expansion + 2; }
};

// The second pass: writes into a buffer of at least the bound.
struct write_sink_t {
    char* at;
    bool has_other_controls;

    void put(char c) { *at++ = c; }
    void put(const char* text, size_t count) {
        std::memcpy(at, text, count);
        at += count;
    }
    // Plain text goes eight bytes a step: each word is stored whole and the output advanced
    // past its plain bytes only, so the bytes after a special one are written again. The
    // bound leaves room, as every input byte may take two output bytes.
    void string(const char* text, event_escape_t escape) {
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        const unsigned char* end = p + std::strlen(text);
        char* q = at;
        *q++ = '"';
        if constexpr (std::endian::native == std::endian::little) {
            while (end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, sizeof word);
                std::memcpy(q, &word, sizeof word);
                const uint64_t lanes = special_lanes(word);
                const size_t plain = lanes == 0 ? 8 : std::countr_zero(lanes) / 8;
                p += plain;
                q += plain;
                if (plain < 8) q = escape_byte(q, *p++, escape);
            }
        }
        for (; p < end; ++p) q = put_byte(q, *p, escape);
        *q++ = '"';
        at = q;
    }
    char* put_byte(char* q, unsigned char c, event_escape_t escape) {
        if (!is_special(c)) {
            *q = static_cast<char>(c);
            return q + 1;
        }
        return escape_byte(q, c, escape);
    }
    char* escape_byte(char* q, unsigned char c, event_escape_t escape) {
        if (SHORT_ESCAPES[c] != 0) {
            q[0] = '\\';
            q[1] = SHORT_ESCAPES[c];
            return q + 2;
        }
        // A control character without a short form.
        has_other_controls = true;
        if (escape == EVENT_ESCAPE_NIP01) {
            *q = static_cast<char>(c);
            return q + 1;
        }
        const char unicode[6] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xf]};
        std::memcpy(q, unicode, sizeof unicode);
        return q + sizeof unicode;
    }
};

template <typename Sink>
void write_integer(Sink* sink, int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    sink->put(digits, static_cast<size_t>(result.ptr - digits));
}

// The shortest digits that give back a positive finite value, and the place of the decimal
// point: value = 0.d1d2...dk x 10^point.
struct shortest_digits_t {
    char digits[20];
    size_t count;
    int point;
};

shortest_digits_t shortest_digits(double value) {
    char sci[32];  // "d.ddde+N", without a NUL
    const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', result.ptr - sci));
    shortest_digits_t out{};
    for (const char* p = sci; p < e; ++p)
        if (*p != '.') out.digits[out.count++] = *p;
    int exponent = 0;
    std::from_chars(e + 2, result.ptr, exponent);
    out.point = (e[1] == '-' ? -exponent : exponent) + 1;
    return out;
}

// Lays out a number as JSON.stringify does (ECMAScript Number::toString): the shortest digits
// that round-trip, in fixed notation for decimal exponents from -6 to 20, else as d.ddde+N.
template <typename Sink>
void write_js_number(Sink* sink, double value) {
    if (!std::isfinite(value)) {
        sink->put("null", 4);  // JSON.stringify's text for what JSON cannot hold
        return;
    }
    if (value == 0) {
        sink->put('0');  // also for -0
        return;
    }
    if (value < 0) sink->put('-');
    const shortest_digits_t d = shortest_digits(std::fabs(value));
    const int k = static_cast<int>(d.count), n = d.point;
    if (k <= n && n <= 21) {
        sink->put(d.digits, d.count);
        for (int i = k; i < n; ++i) sink->put('0');
    } else if (0 < n && n <= 21) {
        sink->put(d.digits, static_cast<size_t>(n));
        sink->put('.');
        sink->put(d.digits + n, static_cast<size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        sink->put("0.", 2);
        for (int i = n; i < 0; ++i) sink->put('0');
        sink->put(d.digits, d.count);
    } else {
        sink->put(d.digits[0]);
        if (k > 1) {
            sink->put('.');
            sink->put(d.digits + 1, d.count - 1);
        }
        sink->put('e');
        sink->put(n - 1 < 0 ? '-' : '+');
        write_integer(sink, std::abs(n - 1));
    }
}

// cJSON's type tests are calls into the shared library; its type field is public.
int json_type(const cJSON* item) { return item->type & 0xff; }

template <typename Sink>
void write_value(Sink* sink, const cJSON* item, event_escape_t escape);

// Arrays and objects; cJSON's parser bounds their nesting, so the recursion is bounded too.
template <typename Sink>
void write_container(Sink* sink, const cJSON* item, event_escape_t escape) {
    const bool object = json_type(item) == cJSON_Object;
    sink->put(object ? '{' : '[');
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
        if (child != item->child) sink->put(',');
        if (object) {
            sink->string(child->string != nullptr ? child->string : "", escape);
            sink->put(':');
        }
        write_value(sink, child, escape);
    }
    sink->put(object ? '}' : ']');
}

template <typename Sink>
void write_value(Sink* sink, const cJSON* item, event_escape_t escape) {
    switch (json_type(item)) {
        case cJSON_Array:
        case cJSON_Object:
            write_container(sink, item, escape);
            break;
        case cJSON_String:
            sink->string(item->valuestring != nullptr ? item->valuestring : "", escape);
            break;
        case cJSON_Number:
            write_js_number(sink, item->valuedouble);
            break;
        case cJSON_True:
            sink->put("true", 4);
            break;
        case cJSON_False:
            sink->put("false", 5);
            break;
        default:
            sink->put("null", 4);
            break;
    }
}

template <typename Sink>
void write_event(Sink* sink, const char* pubkey, int64_t created_at, int32_t kind,
                 const cJSON* tags, const char* content, event_escape_t escape) {
    sink->put("[0,", 3);
    sink->string(pubkey, escape);
    sink->put(',');
    write_integer(sink, created_at);
    sink->put(',');
    write_integer(sink, kind);
    sink->put(',');
    if (cJSON_IsArray(tags)) {
        write_container(sink, tags, escape);
    } else {
        sink->put("[]", 2);
    }
    sink->put(',');
    sink->string(content, escape);
    sink->put(']');
}

}  // namespace

int serialize_event_for_id(const char* pubkey, int64_t created_at, int32_t kind, const cJSON* tags,
                           const char* content, event_escape_t escape, event_serialization_t* out) {
    bound_sink_t bound{0, escape == EVENT_ESCAPE_NIP01 ? MAX_ESCAPED_NIP01 : MAX_ESCAPED_CONTROLS};
    write_event(&bound, pubkey, created_at, kind, tags, content, escape);
    malloc_ptr text(static_cast<char*>(std::malloc(bound.length + 1)));
    if (text == nullptr) return -1;
    write_sink_t writer{text.get(), false};
    write_event(&writer, pubkey, created_at, kind, tags, content, escape);
    *writer.at = '\0';
    out->length = static_cast<size_t>(writer.at - text.get());
    out->text = std::move(text);
    out->has_other_controls = writer.has_other_controls;
    return 0;
}
