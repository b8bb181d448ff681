// The id serialisation of an event. One writer runs twice over the tree: first to bound the
// text's size, then to fill a buffer of that size, so the text is never reallocated.
#include "events/event_serialize.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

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
    // The bound leaves room for the escaper's eight-byte stores: each byte may take its
    // longest escape.
    void string(const char* text, event_escape_t escape) {
        *at++ = '"';
        at = write_escaped_json(at, text, std::strlen(text), escape, &has_other_controls);
        *at++ = '"';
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
    bound_sink_t bound{0, max_escaped_size(escape)};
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
