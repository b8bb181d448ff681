// JSON string escaping, shared by the id serialisation and the message writers: the bytes
// between the quotes, eight plain bytes a step.
#pragma once

#include <cstddef>

// How strings are escaped. Both escape '"', '\\' and the five short forms \b \f \n \r \t and
// write every other byte verbatim, except that EVENT_ESCAPE_CONTROLS writes the remaining
// control characters U+0000 to U+001F as \u00XX with lowercase hex, as JSON.stringify and most
// clients' JSON printers do (and cJSON_Print, byte for byte). NIP-01 lists only the seven
// escapes, so EVENT_ESCAPE_NIP01 is tried first.
enum event_escape_t {
    EVENT_ESCAPE_NIP01 = 0,
    EVENT_ESCAPE_CONTROLS = 1,
};

// The most bytes one input byte can become.
constexpr size_t MAX_ESCAPED_NIP01 = 2;     // \n
constexpr size_t MAX_ESCAPED_CONTROLS = 6;  // \u001f

constexpr size_t max_escaped_size(event_escape_t escape) {
    return escape == EVENT_ESCAPE_NIP01 ? MAX_ESCAPED_NIP01 : MAX_ESCAPED_CONTROLS;
}

// Writes the escaped form of text[0, length) at out, without quotes, and returns the end of
// what it wrote. out must have room for length * max_escaped_size(escape) bytes: plain text is
// stored eight bytes at a time, and a store may reach past the bytes that finally count.
// *has_other_controls is set when a control character outside the seven escapes was met, and
// is left alone otherwise.
char* write_escaped_json(char* out, const char* text, size_t length, event_escape_t escape,
                         bool* has_other_controls);
