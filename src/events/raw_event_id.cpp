// The raw-text scanner of EVENT messages: a byte-at-a-time tokenizer that knows JSON strings
// with their escapes and nesting, following the shape ["EVENT", {name: value, ...}] only as far
// as the event object's members, so that an "id" inside tags, content or a nested object is
// never taken for the event's.
#include "events/raw_event_id.h"

namespace {

enum stage_t : uint8_t {
    STAGE_ARRAY,       // before the message's '['
    STAGE_TYPE,        // before its first element
    STAGE_TYPE_END,    // after "EVENT", before ','
    STAGE_EVENT,       // before the event's '{'
    STAGE_NAME,        // before a member name, or the '}' of an empty object
    STAGE_COLON,       // after a member name
    STAGE_VALUE,       // before a member value
    STAGE_NESTED,      // inside an array or object value (depth counts the levels)
    STAGE_SCALAR,      // inside a number, true, false or null
    STAGE_MEMBER_END,  // after a member value, before ',' or '}'
    STAGE_DONE,        // the event object ended, or the text is not an EVENT message
};

enum lex_t : uint8_t { LEX_TOKENS, LEX_STRING, LEX_ESCAPE, LEX_UNICODE };

enum role_t : uint8_t {
    ROLE_TYPE,   // the message's first element, compared with "EVENT"
    ROLE_NAME,   // a member name of the event, compared with "id" (ASCII case ignored)
    ROLE_ID,     // the value of the first "id" member, kept
    ROLE_OTHER,  // any other string inside the event, looked at for NULs only
};

enum id_state_t : uint8_t { ID_NONE, ID_FOUND, ID_UNUSABLE };

constexpr char EVENT_TYPE[] = "EVENT";
constexpr char ID_NAME[] = "id";
// A decoded character that stands for an escape JSON does not have: it matches nothing.
constexpr unsigned INVALID_ESCAPE = 0xffff;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

unsigned ascii_lower(unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Compares one decoded character of the type or a member name with the wanted text.
void match_character(raw_event_scan_t* s, unsigned c, const char* wanted, size_t wanted_length,
                     bool ignore_case) {
    if (s->mismatched || s->matched >= wanted_length) {
        s->mismatched = 1;
        return;
    }
    const unsigned want = static_cast<unsigned char>(wanted[s->matched]);
    if ((ignore_case ? ascii_lower(c) : c) != want) {
        s->mismatched = 1;
        return;
    }
    ++s->matched;
}

// One decoded character of the string being read; escaped tells that it came from an escape.
void take_character(raw_event_scan_t* s, unsigned c, bool escaped) {
    switch (s->role) {
        case ROLE_TYPE:
            match_character(s, c, EVENT_TYPE, sizeof EVENT_TYPE - 1, false);
            break;
        case ROLE_NAME:
            match_character(s, c, ID_NAME, sizeof ID_NAME - 1, true);
            break;
        case ROLE_ID:
            if (escaped || c < 0x20 || c > 0x7e || s->id_length >= RAW_EVENT_ID_MAX_LENGTH) {
                s->id_bad = 1;
                break;
            }
            s->id[s->id_length++] = static_cast<char>(c);
            break;
        default:
            break;
    }
}

void begin_string(raw_event_scan_t* s, uint8_t role, uint8_t after) {
    s->lex = LEX_STRING;
    s->role = role;
    s->after_string = after;
    s->matched = 0;
    s->mismatched = 0;
    if (role == ROLE_ID) {
        s->id_bad = 0;
        s->id_length = 0;
    }
}

bool matched_whole(const raw_event_scan_t* s, size_t wanted_length) {
    return !s->mismatched && s->matched == wanted_length;
}

// The closing quote of the string being read.
void end_string(raw_event_scan_t* s) {
    s->lex = LEX_TOKENS;
    switch (s->role) {
        case ROLE_TYPE:
            s->stage = matched_whole(s, sizeof EVENT_TYPE - 1) ? STAGE_TYPE_END : STAGE_DONE;
            break;
        case ROLE_NAME:
            s->id_member = s->id_state == ID_NONE && matched_whole(s, sizeof ID_NAME - 1);
            s->stage = STAGE_COLON;
            break;
        case ROLE_ID:
            s->id_member = 0;
            s->id_state = s->id_bad || s->id_length == 0 ? ID_UNUSABLE : ID_FOUND;
            s->id[s->id_length] = '\0';
            s->stage = STAGE_MEMBER_END;
            break;
        default:
            s->stage = s->after_string;
            break;
    }
}

// A value that is not a string: when it is the first "id" member's, the event has no usable id.
void begin_other_value(raw_event_scan_t* s, uint8_t stage) {
    if (s->id_member) s->id_state = ID_UNUSABLE;
    s->id_member = 0;
    s->depth = 1;
    s->stage = stage;
}

void take_value_start(raw_event_scan_t* s, char c) {
    if (c == '"') {
        begin_string(s, s->id_member ? ROLE_ID : ROLE_OTHER, STAGE_MEMBER_END);
    } else if (c == '{' || c == '[') {
        begin_other_value(s, STAGE_NESTED);
    } else if (c == ',' || c == '}' || c == ']' || c == ':') {
        s->stage = STAGE_DONE;
    } else {
        begin_other_value(s, STAGE_SCALAR);
    }
}

void take_nested(raw_event_scan_t* s, char c) {
    if (c == '"') {
        begin_string(s, ROLE_OTHER, STAGE_NESTED);
    } else if (c == '{' || c == '[') {
        ++s->depth;
    } else if ((c == '}' || c == ']') && --s->depth == 0) {
        s->stage = STAGE_MEMBER_END;
    }
}

void take_member_end(raw_event_scan_t* s, char c) {
    s->stage = c == ',' ? STAGE_NAME : STAGE_DONE;  // '}' ends the event; anything else is wrong
}

// The character that the shape wants next: on to stage next, or the scan ends.
void expect(raw_event_scan_t* s, bool wanted, uint8_t next) {
    s->stage = wanted ? next : static_cast<uint8_t>(STAGE_DONE);
}

void expect_string(raw_event_scan_t* s, char c, uint8_t role) {
    if (c == '"') {
        begin_string(s, role, STAGE_DONE);
    } else {
        s->stage = STAGE_DONE;
    }
}

// A character between tokens, by stage. Anything out of the message's shape ends the scan.
void take_token(raw_event_scan_t* s, char c) {
    if (is_space(c)) {
        if (s->stage == STAGE_SCALAR) s->stage = STAGE_MEMBER_END;
        return;
    }
    switch (s->stage) {
        case STAGE_ARRAY:
            expect(s, c == '[', STAGE_TYPE);
            break;
        case STAGE_TYPE:
            expect_string(s, c, ROLE_TYPE);
            break;
        case STAGE_TYPE_END:
            expect(s, c == ',', STAGE_EVENT);
            break;
        case STAGE_EVENT:
            expect(s, c == '{', STAGE_NAME);
            break;
        case STAGE_NAME:
            expect_string(s, c, ROLE_NAME);
            break;
        case STAGE_COLON:
            expect(s, c == ':', STAGE_VALUE);
            break;
        case STAGE_VALUE:
            take_value_start(s, c);
            break;
        case STAGE_NESTED:
            take_nested(s, c);
            break;
        case STAGE_SCALAR:
            if (c == ',' || c == '}') take_member_end(s, c);
            break;
        case STAGE_MEMBER_END:
            take_member_end(s, c);
            break;
        default:
            break;
    }
}

void take_byte(raw_event_scan_t* s, char c);

// The character that a one-character escape stands for; INVALID_ESCAPE for none.
unsigned simple_escape(char c) {
    constexpr char ESCAPES[] = "\"\"\\\\//b\bf\fn\nr\rt\t";  // pairs: escape letter, character
    for (size_t i = 0; i + 1 < sizeof ESCAPES; i += 2) {
        if (ESCAPES[i] == c) return static_cast<unsigned char>(ESCAPES[i + 1]);
    }
    return INVALID_ESCAPE;
}

// After a backslash: a one-character escape, or the start of \uXXXX.
void take_escape(raw_event_scan_t* s, char c) {
    if (c == 'u') {
        s->lex = LEX_UNICODE;
        s->hex_digits = 0;
        s->code = 0;
        return;
    }
    s->lex = LEX_STRING;
    take_character(s, simple_escape(c), true);
}

// A character of \uXXXX. A non-hex character ends the escape (a bad one) and is read again as
// string text, so a quote still closes the string.
void take_unicode(raw_event_scan_t* s, char c) {
    const int value = hex_value(c);
    if (value < 0) {
        s->lex = LEX_STRING;
        take_character(s, INVALID_ESCAPE, true);
        take_byte(s, c);
        return;
    }
    s->code = static_cast<uint16_t>(s->code * 16 + value);
    if (++s->hex_digits < 4) return;
    s->lex = LEX_STRING;
    if (s->code == 0 && s->role != ROLE_TYPE) s->has_nul = 1;
    take_character(s, s->code, true);
}

void take_byte(raw_event_scan_t* s, char c) {
    switch (s->lex) {
        case LEX_TOKENS:
            take_token(s, c);
            break;
        case LEX_STRING:
            if (c == '"')
                end_string(s);
            else if (c == '\\')
                s->lex = LEX_ESCAPE;
            else
                take_character(s, static_cast<unsigned char>(c), false);
            break;
        case LEX_ESCAPE:
            take_escape(s, c);
            break;
        case LEX_UNICODE:
            take_unicode(s, c);
            break;
        default:
            break;
    }
}

}  // namespace

void raw_event_scan_feed(raw_event_scan_t* scan, const char* text, size_t length) {
    if (scan == nullptr || text == nullptr) return;
    for (size_t i = 0; i < length && scan->stage != STAGE_DONE; ++i) take_byte(scan, text[i]);
}

const char* raw_event_scan_id(const raw_event_scan_t* scan) {
    return scan != nullptr && scan->id_state == ID_FOUND ? scan->id : nullptr;
}

bool raw_event_scan_has_nul(const raw_event_scan_t* scan) {
    return scan != nullptr && scan->has_nul != 0;
}

raw_event_scan_t raw_event_scan_text(const char* text, size_t length) {
    raw_event_scan_t scan{};
    raw_event_scan_feed(&scan, text, length);
    return scan;
}
