// Reads an EVENT message's event id from its raw text, for messages that the JSON parser never
// sees whole (too large) or cannot parse, and tells whether the event holds an escaped NUL,
// which the parser would cut its string at. A scan takes the text in pieces, byte by byte,
// keeping a few dozen bytes of state and none of the text.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest id taken: an id is 64 hex characters, and a longer string is none a client
// could match an OK to.
constexpr size_t RAW_EVENT_ID_MAX_LENGTH = 64;

// One scan. Plain data: zero-initialised, it is a scan that has read nothing. The fields are
// the scanner's own; read the results through the functions below.
struct raw_event_scan_t {
    uint8_t stage;         // where in the message's shape the scan is
    uint8_t lex;           // between tokens, in a string, after a backslash, in a \u escape
    uint8_t role;          // what the string being read is
    uint8_t after_string;  // the stage that follows an ignored string
    uint8_t matched;       // characters of the wanted name matched so far
    uint8_t mismatched;    // the string being read differs from the wanted name
    uint8_t id_member;     // the value being read belongs to the event's first "id" member
    uint8_t id_state;      // no id member yet, an id read, or an id member without a usable id
    uint8_t id_bad;        // the id string being read is not usable
    uint8_t id_length;
    uint8_t has_nul;     // an escaped NUL in some string of the event
    uint8_t hex_digits;  // of the \u escape being read
    uint16_t code;       // the \u escape's value so far
    size_t depth;        // nesting inside an ignored array or object value
    char id[RAW_EVENT_ID_MAX_LENGTH + 1];
};

// Reads the next length bytes of the message. Text past the event object is not looked at.
void raw_event_scan_feed(raw_event_scan_t* scan, const char* text, size_t length);

// The event id when the text read so far is ["EVENT", {..., "id": "<id>", ...: the value of
// the event object's first member whose name is "id" ignoring ASCII case (the member the relay
// reads), when that value is a string of 1 to 64 printable ASCII characters without escapes,
// read to its closing quote. Null otherwise. The text stays valid with the scan.
const char* raw_event_scan_id(const raw_event_scan_t* scan);

// True when a string of the event object (a member name or any value inside it) read so far
// holds the escape \u0000.
bool raw_event_scan_has_nul(const raw_event_scan_t* scan);

// A whole scan of text in one piece.
raw_event_scan_t raw_event_scan_text(const char* text, size_t length);
