// The id serialisation of an event. One writer runs twice: first to count the bytes, then to
// fill a buffer of exactly that size, so the text is never reallocated.
#include "event_serialize.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Counts when out is null, writes otherwise.
struct json_sink_t {
    char* out;
    size_t length;
    bool has_other_controls;

    void put(char c) {
        if (out != nullptr) out[length] = c;
        ++length;
    }
    void put(const char* text, size_t count) {
        if (out != nullptr) std::memcpy(out + length, text, count);
        length += count;
    }
};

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

bool needs_attention(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void write_escaped_byte(json_sink_t* sink, unsigned char c, event_escape_t escape) {
    if (SHORT_ESCAPES[c] != 0) {
        const char pair[2] = {'\\', SHORT_ESCAPES[c]};
        sink->put(pair, 2);
        return;
    }
    // A control character without a short form.
    sink->has_other_controls = true;
    if (escape == EVENT_ESCAPE_NIP01) {
        sink->put(static_cast<char>(c));
        return;
    }
    const char unicode[6] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xf]};
    sink->put(unicode, 6);
}

// Copies runs of plain bytes at once; UTF-8 above ASCII is always written verbatim.
void write_string(json_sink_t* sink, const char* text, event_escape_t escape) {
    sink->put('"');
    const char* run = text;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!needs_attention(c)) continue;
        sink->put(run, static_cast<size_t>(p - run));
        write_escaped_byte(sink, c, escape);
        run = p + 1;
    }
    sink->put(run, std::strlen(run));
    sink->put('"');
}

void write_integer(json_sink_t* sink, int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    sink->put(digits, static_cast<size_t>(result.ptr - digits));
}

// Lays out a number as JSON.stringify does (ECMAScript Number::toString): the shortest digits
// that round-trip, in fixed notation for decimal exponents from -6 to 20, else as d.ddde+N.
void write_js_number(json_sink_t* sink, double value) {
    if (!std::isfinite(value)) {
        sink->put("null", 4);  // JSON.stringify's text for what JSON cannot hold
        return;
    }
    if (value == 0) {
        sink->put('0');  // also for -0
        return;
    }
    if (value < 0) sink->put('-');
    char sci[32];
    const auto result = std::to_chars(sci, sci + sizeof sci, std::fabs(value),
                                      std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', result.ptr - sci));
    char digits[20];
    size_t k = 0;
    for (const char* p = sci; p < e; ++p)
        if (*p != '.') digits[k++] = *p;
    // The exponent is "+d..." or "-d..."; to_chars writes no NUL.
    int exponent = 0;
    std::from_chars(e + 2, result.ptr, exponent);
    if (e[1] == '-') exponent = -exponent;
    const int n = exponent + 1;  // the decimal point stands after n digits
    if (static_cast<int>(k) <= n && n <= 21) {
        sink->put(digits, k);
        for (int i = static_cast<int>(k); i < n; ++i) sink->put('0');
    } else if (0 < n && n <= 21) {
        sink->put(digits, static_cast<size_t>(n));
        sink->put('.');
        sink->put(digits + n, k - static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        sink->put("0.", 2);
        for (int i = n; i < 0; ++i) sink->put('0');
        sink->put(digits, k);
    } else {
        sink->put(digits[0]);
        if (k > 1) {
            sink->put('.');
            sink->put(digits + 1, k - 1);
        }
        sink->put('e');
        sink->put(n - 1 < 0 ? '-' : '+');
        write_integer(sink, std::abs(n - 1));
    }
}

void write_value(json_sink_t* sink, const cJSON* item, event_escape_t escape);

// Arrays and objects; cJSON's parser bounds their nesting, so the recursion is bounded too.
void write_container(json_sink_t* sink, const cJSON* item, event_escape_t escape) {
    const bool object = cJSON_IsObject(item);
    sink->put(object ? '{' : '[');
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
        if (child != item->child) sink->put(',');
        if (object) {
            write_string(sink, child->string != nullptr ? child->string : "", escape);
            sink->put(':');
        }
        write_value(sink, child, escape);
    }
    sink->put(object ? '}' : ']');
}

void write_value(json_sink_t* sink, const cJSON* item, event_escape_t escape) {
    if (cJSON_IsArray(item) || cJSON_IsObject(item)) {
        write_container(sink, item, escape);
    } else if (cJSON_IsString(item)) {
        write_string(sink, item->valuestring != nullptr ? item->valuestring : "", escape);
    } else if (cJSON_IsNumber(item)) {
        write_js_number(sink, item->valuedouble);
    } else if (cJSON_IsTrue(item)) {
        sink->put("true", 4);
    } else if (cJSON_IsFalse(item)) {
        sink->put("false", 5);
    } else {
        sink->put("null", 4);
    }
}

void write_event(json_sink_t* sink, const char* pubkey, int64_t created_at, int32_t kind,
                 const cJSON* tags, const char* content, event_escape_t escape) {
    sink->put("[0,", 3);
    write_string(sink, pubkey, escape);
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
    write_string(sink, content, escape);
    sink->put(']');
}

}  // namespace

int serialize_event_for_id(const char* pubkey, int64_t created_at, int32_t kind, const cJSON* tags,
                           const char* content, event_escape_t escape, event_serialization_t* out) {
    json_sink_t counter{nullptr, 0, false};
    write_event(&counter, pubkey, created_at, kind, tags, content, escape);
    malloc_ptr text(static_cast<char*>(std::malloc(counter.length + 1)));
    if (text == nullptr) return -1;
    json_sink_t writer{text.get(), 0, false};
    write_event(&writer, pubkey, created_at, kind, tags, content, escape);
    text.get()[writer.length] = '\0';
    out->text = std::move(text);
    out->length = writer.length;
    out->has_other_controls = writer.has_other_controls;
    return 0;
}
