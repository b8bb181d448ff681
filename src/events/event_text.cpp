// EVENT messages as text: a growable buffer, cJSON's string and number printing, the stored
// tags text laid out at its depth, and the event object of a stored row or a live event.
// Every layout here is cJSON_Print's: arrays "[a, b]", objects "{\n" + depth tabs + "name":\t
// value, joined by ",\n", then depth - 1 tabs and "}".
#include "events/event_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "events/event_members.h"
#include "events/json_escape.h"
#include "events/json_number.h"

namespace {

constexpr size_t INITIAL_CAPACITY = 512;
// Strings are escaped this many bytes at a time, so a long one asks for room of six times its
// piece, not six times its whole length.
constexpr size_t ESCAPE_PIECE = 4096;
// Deeper text is parsed and printed again. Far below CJSON_NESTING_LIMIT, so any text copied
// as it is would also have parsed.
constexpr int MAX_VERBATIM_DEPTH = 64;

// The event object sits at depth 2 of the message: its members are indented by two tabs and
// its closing brace by one.
constexpr std::string_view EVENT_DEPTH_INDENT = "\t\t";
constexpr std::string_view MESSAGE_HEAD = "[\"EVENT\", ";
constexpr std::string_view HEAD_ID = "\t\t\"id\":\t";
constexpr std::string_view HEAD_PUBKEY = "\t\t\"pubkey\":\t";
constexpr std::string_view HEAD_CREATED_AT = "\t\t\"created_at\":\t";
constexpr std::string_view HEAD_KIND = "\t\t\"kind\":\t";
constexpr std::string_view HEAD_TAGS = "\t\t\"tags\":\t";
constexpr std::string_view HEAD_CONTENT = "\t\t\"content\":\t";
constexpr std::string_view HEAD_SIG = "\t\t\"sig\":\t";

// Room for extra more bytes and the NUL: the end of the text, or null once memory ran out.
char* reserve(text_buffer_t* buffer, size_t extra) {
    if (buffer->failed) return nullptr;
    if (extra < buffer->capacity - buffer->length) return buffer->data + buffer->length;
    if (extra > SIZE_MAX / 2 - buffer->length) {
        buffer->failed = 1;
        return nullptr;
    }
    const size_t needed = buffer->length + extra + 1;
    size_t capacity =
        buffer->capacity * 2 > INITIAL_CAPACITY ? buffer->capacity * 2 : INITIAL_CAPACITY;
    if (capacity < needed) capacity = needed;
    auto* grown = static_cast<char*>(std::realloc(buffer->data, capacity));
    if (grown == nullptr) {
        buffer->failed = 1;
        return nullptr;
    }
    buffer->data = grown;
    buffer->capacity = capacity;
    return grown + buffer->length;
}

// Ends the text at end, inside the room that reserve gave.
void commit(text_buffer_t* buffer, char* end) {
    buffer->length = static_cast<size_t>(end - buffer->data);
    *end = '\0';
}

void append_view(text_buffer_t* buffer, std::string_view text) {
    text_append(buffer, text.data(), text.size());
}

int result_of(const text_buffer_t* buffer) { return buffer->failed ? -1 : 0; }

// True when text, as printed by %1.15g, reads back within cJSON's relative DBL_EPSILON of
// value (its compare_double after sscanf "%lg").
bool reads_back_close(const char* text, const char* end, double value) {
    double back = 0;
    const auto result = std::from_chars(text, end, back);
    // Only overflow is possible (15 digits of a non-zero double never round to zero), and
    // sscanf then gives an infinity, which compares as close: inf <= inf * DBL_EPSILON.
    if (result.ec == std::errc::result_out_of_range) back = std::copysign(HUGE_VAL, value);
    const double larger = std::fabs(back) > std::fabs(value) ? std::fabs(back) : std::fabs(value);
    return std::fabs(back - value) <= larger * DBL_EPSILON;
}

// cJSON 1.7.15's print_number into out (32 bytes); the length.
size_t cjson_number_text(double value, char* out) {
    constexpr size_t SIZE = 32;  // "-1.2345678901234567e-308" is the longest
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    // Integers below 1e15 take %1.15g's fixed form with no point: their decimal digits.
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        if (value == 0 && std::signbit(value)) {
            std::memcpy(out, "-0", 2);
            return 2;
        }
        return static_cast<size_t>(std::to_chars(out, out + SIZE, static_cast<int64_t>(value)).ptr -
                                   out);
    }
    // to_chars with a precision writes what printf does in the "C" locale, whatever the locale.
    auto result = std::to_chars(out, out + SIZE, value, std::chars_format::general, 15);
    if (!reads_back_close(out, result.ptr, value)) {
        result = std::to_chars(out, out + SIZE, value, std::chars_format::general, 17);
    }
    return static_cast<size_t>(result.ptr - out);
}

// The end of a string, from after its opening quote, when cJSON prints its parsed form back
// the same; else null. A raw control character would come back escaped, \u0000 cuts the
// string short, and \/, \uXXXX of anything but a control character, or uppercase hex would
// come back in another form.
const char* skip_verbatim_string(const char* p) {
    for (;; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c < 0x20) return nullptr;  // also the NUL of an unterminated string
        if (c != '\\') continue;
        ++p;
        if (*p == 'u') {
            if (p[1] != '0' || p[2] != '0' || (p[3] != '0' && p[3] != '1')) return nullptr;
            const char low = p[4];
            int value = (p[3] - '0') * 16;
            if (low >= '0' && low <= '9') {
                value += low - '0';
            } else if (low >= 'a' && low <= 'f') {
                value += low - 'a' + 10;
            } else {
                return nullptr;
            }
            // cJSON writes these five with their short forms.
            if (value == 0 || value == '\b' || value == '\t' || value == '\n' || value == '\f' ||
                value == '\r')
                return nullptr;
            p += 4;
        } else if (*p == '\0' || std::strchr("\"\\bfnrt", *p) == nullptr) {
            return nullptr;
        }
    }
}

// The end of an int32 written as cJSON writes it: no '+', no leading zero, no "-0"; else null.
const char* skip_verbatim_integer(const char* p) {
    const bool negative = *p == '-';
    if (negative) ++p;
    if (*p == '0') return negative ? nullptr : p + 1;
    int64_t value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 10) return nullptr;
        value = value * 10 + (*p - '0');
    }
    if (digits == 0) return nullptr;
    if (negative) value = -value;
    return value >= INT32_MIN && value <= INT32_MAX ? p : nullptr;
}

const char* skip_literal(const char* p, std::string_view literal) {
    return std::strncmp(p, literal.data(), literal.size()) == 0 ? p + literal.size() : nullptr;
}

// The end of a string, number or literal that cJSON prints back the same; else null.
const char* skip_verbatim_scalar(const char* p) {
    switch (*p) {
        case '"':
            return skip_verbatim_string(p + 1);
        case 't':
            return skip_literal(p, "true");
        case 'f':
            return skip_literal(p, "false");
        case 'n':
            return skip_literal(p, "null");
        default:
            return skip_verbatim_integer(p);
    }
}

// Copies a depth-0 cJSON_Print text with two more tabs after every '\n'. cJSON_Print begins
// every line after the first with one tab per nesting level, and a string never holds a raw
// '\n' (it is printed as \n), so every '\n' is layout and this is the text at depth 2.
void append_at_event_depth(text_buffer_t* buffer, const char* printed) {
    for (const char* line = printed;;) {
        const char* newline = std::strchr(line, '\n');
        if (newline == nullptr) {
            text_append(buffer, line, std::strlen(line));
            return;
        }
        text_append(buffer, line, static_cast<size_t>(newline + 1 - line));
        append_view(buffer, EVENT_DEPTH_INDENT);
        line = newline + 1;
    }
}

// Members of the event object at depth 2, each head written before its value.
struct object_writer_t {
    text_buffer_t* buffer;
    bool empty;
};

object_writer_t open_object(text_buffer_t* buffer) {
    text_append(buffer, "{\n", 2);
    return {buffer, true};
}

void begin_member(object_writer_t* writer, std::string_view head) {
    if (!writer->empty) text_append(writer->buffer, ",\n", 2);
    append_view(writer->buffer, head);
    writer->empty = false;
}

// cJSON closes an empty object at depth 2 as "{\n\t}" too.
int close_object(object_writer_t* writer) {
    if (!writer->empty) text_append(writer->buffer, "\n", 1);
    text_append(writer->buffer, "\t}", 2);
    return result_of(writer->buffer);
}

const char* column_text(sqlite3_stmt* row, int column) {
    return reinterpret_cast<const char*>(sqlite3_column_text(row, column));
}

void text_column_member(object_writer_t* writer, std::string_view head, sqlite3_stmt* row,
                        int column) {
    const char* text = column_text(row, column);
    if (text == nullptr) return;
    begin_member(writer, head);
    text_append_json_string(writer->buffer, text);
}

// A string member as it was bound for storage: a non-string is stored as "".
void string_member(object_writer_t* writer, std::string_view head, const cJSON* item) {
    begin_member(writer, head);
    text_append_json_string(writer->buffer, cJSON_IsString(item) ? item->valuestring : "");
}

// One member of a live event: one of the seven under its lowercase name, or nothing.
void live_member(object_writer_t* writer, const event_members_t& m, const cJSON* item,
                 const char* tags_text) {
    if (item == m.id) {
        string_member(writer, HEAD_ID, item);
    } else if (item == m.pubkey) {
        string_member(writer, HEAD_PUBKEY, item);
    } else if (item == m.created_at) {
        begin_member(writer, HEAD_CREATED_AT);
        text_append_cjson_number(writer->buffer, static_cast<double>(json_number_to_int64(item)));
    } else if (item == m.kind) {
        begin_member(writer, HEAD_KIND);
        text_append_cjson_number(writer->buffer, json_number_to_int32(item));
    } else if (item == m.tags) {
        begin_member(writer, HEAD_TAGS);
        text_append_stored_tags(writer->buffer, tags_text);
    } else if (item == m.content) {
        string_member(writer, HEAD_CONTENT, item);
    } else if (item == m.sig) {
        string_member(writer, HEAD_SIG, item);
    }
}

}  // namespace

void text_buffer_free(text_buffer_t* buffer) {
    if (buffer == nullptr) return;
    std::free(buffer->data);
    *buffer = text_buffer_t{};
}

void text_buffer_reset(text_buffer_t* buffer) {
    buffer->length = 0;
    buffer->failed = 0;
    if (buffer->data != nullptr) buffer->data[0] = '\0';
}

void text_append(text_buffer_t* buffer, const char* bytes, size_t count) {
    char* end = reserve(buffer, count);
    if (end == nullptr) return;
    if (count != 0) std::memcpy(end, bytes, count);
    commit(buffer, end + count);
}

void text_append_json_string(text_buffer_t* buffer, const char* text) {
    if (text == nullptr) text = "";
    text_append(buffer, "\"", 1);
    bool other_controls = false;  // cJSON's style escapes them all the same
    for (size_t left = std::strlen(text); left > 0;) {
        const size_t piece = left < ESCAPE_PIECE ? left : ESCAPE_PIECE;
        char* end = reserve(buffer, piece * MAX_ESCAPED_CONTROLS);
        if (end == nullptr) return;
        commit(buffer,
               write_escaped_json(end, text, piece, EVENT_ESCAPE_CONTROLS, &other_controls));
        text += piece;
        left -= piece;
    }
    text_append(buffer, "\"", 1);
}

void text_append_cjson_number(text_buffer_t* buffer, double value) {
    char digits[32];
    text_append(buffer, digits, cjson_number_text(value, digits));
}

bool tags_text_is_verbatim(const char* tags_text) {
    if (tags_text == nullptr) return false;
    const char* p = tags_text;
    int depth = 0;
    bool want_value = true;
    for (;;) {
        if (want_value && *p == '[') {
            if (++depth > MAX_VERBATIM_DEPTH) return false;
            ++p;
            if (*p == ']') {
                ++p;
                --depth;
                want_value = false;
            }
        } else if (want_value) {
            p = skip_verbatim_scalar(p);
            if (p == nullptr) return false;
            want_value = false;
        } else if (depth == 0) {
            return *p == '\0';
        } else if (p[0] == ',' && p[1] == ' ') {
            p += 2;
            want_value = true;
        } else if (*p == ']') {
            ++p;
            --depth;
        } else {
            return false;
        }
    }
}

int text_append_reprinted_tags(text_buffer_t* buffer, const char* tags_text) {
    json_ptr value(tags_text != nullptr ? cJSON_Parse(tags_text) : nullptr);
    if (!value) {
        text_append(buffer, "[]", 2);
        return result_of(buffer);
    }
    json_text_ptr printed(cJSON_Print(value.get()));
    if (!printed) {
        buffer->failed = 1;
        return -1;
    }
    append_at_event_depth(buffer, printed.get());
    return result_of(buffer);
}

int text_append_stored_tags(text_buffer_t* buffer, const char* tags_text) {
    if (!tags_text_is_verbatim(tags_text)) return text_append_reprinted_tags(buffer, tags_text);
    text_append(buffer, tags_text, std::strlen(tags_text));
    return result_of(buffer);
}

int write_stored_event_object(text_buffer_t* buffer, sqlite3_stmt* row, int first_column) {
    if (row == nullptr) return -1;
    object_writer_t writer = open_object(buffer);
    text_column_member(&writer, HEAD_ID, row, first_column);
    text_column_member(&writer, HEAD_PUBKEY, row, first_column + 1);
    begin_member(&writer, HEAD_CREATED_AT);
    text_append_cjson_number(buffer,
                             static_cast<double>(sqlite3_column_int64(row, first_column + 2)));
    // Saturating through a double is exact: every int64 rounds to a double on its side of
    // the int32 bounds.
    begin_member(&writer, HEAD_KIND);
    text_append_cjson_number(
        buffer, double_to_int32(static_cast<double>(sqlite3_column_int64(row, first_column + 3))));
    text_column_member(&writer, HEAD_CONTENT, row, first_column + 4);
    text_column_member(&writer, HEAD_SIG, row, first_column + 5);
    begin_member(&writer, HEAD_TAGS);
    text_append_stored_tags(buffer, column_text(row, first_column + 6));
    return close_object(&writer);
}

int write_live_event_object(text_buffer_t* buffer, const cJSON* event, const char* tags_text) {
    if (!cJSON_IsObject(event)) return -1;
    const event_members_t m = find_event_members(event);
    object_writer_t writer = open_object(buffer);
    for (const cJSON* item = event->child; item != nullptr; item = item->next) {
        live_member(&writer, m, item, tags_text);
    }
    if (m.tags == nullptr) {
        begin_member(&writer, HEAD_TAGS);
        text_append_stored_tags(buffer, tags_text);
    }
    return close_object(&writer);
}

int write_event_message(text_buffer_t* buffer, const char* sub_id, const char* object,
                        size_t object_length) {
    if (sub_id == nullptr || object == nullptr) return -1;
    append_view(buffer, MESSAGE_HEAD);
    text_append_json_string(buffer, sub_id);
    text_append(buffer, ", ", 2);
    text_append(buffer, object, object_length);
    text_append(buffer, "]", 1);
    return result_of(buffer);
}

int write_stored_event_message(text_buffer_t* buffer, const char* sub_id, sqlite3_stmt* row,
                               int first_column) {
    if (sub_id == nullptr || row == nullptr) return -1;
    append_view(buffer, MESSAGE_HEAD);
    text_append_json_string(buffer, sub_id);
    text_append(buffer, ", ", 2);
    write_stored_event_object(buffer, row, first_column);
    text_append(buffer, "]", 1);
    return result_of(buffer);
}
