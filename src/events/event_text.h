// EVENT messages written straight from a stored row or a verified live event, byte for byte as
// cJSON_Print lays them out, without building a cJSON tree.
#pragma once

#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstddef>
#include <memory>

#include "handles.h"

// A growable text: data is malloc'd and NUL-ended whenever it is not null (the NUL is not
// counted in length). failed is set when memory ran out; from then on appends do nothing and
// the writers return -1. Zero-initialise it; free it with text_buffer_free.
struct text_buffer_t {
    char* data;
    size_t length;
    size_t capacity;
    int failed;
};

// Frees the text and zeroes the record.
void text_buffer_free(text_buffer_t* buffer);
// Frees a buffer's text when it leaves scope: text_buffer_guard guard(&buffer);
using text_buffer_guard = std::unique_ptr<text_buffer_t, free_with<text_buffer_free>>;
// Empties the text and clears failed, keeping the memory for the next message.
void text_buffer_reset(text_buffer_t* buffer);

// Appends count bytes.
void text_append(text_buffer_t* buffer, const char* bytes, size_t count);
// Appends text as cJSON prints a string: quoted, '"' '\\' \b \f \n \r \t escaped, the other
// control characters as \u00XX (lowercase hex), every other byte verbatim. Null gives "".
void text_append_json_string(text_buffer_t* buffer, const char* text);
// Appends a number as cJSON 1.7.15 prints a number item holding value: "null" for NaN and
// infinities, else %1.15g, or %1.17g when the %1.15g text does not read back within cJSON's
// relative DBL_EPSILON. So -0 prints as -0 and 2^53 - 1 as 9.00719925474099e+15.
void text_append_cjson_number(text_buffer_t* buffer, double value);

// Appends a stored tags text as cJSON_Print lays its parsed value out inside an event object
// of an EVENT message: [] for null or unparsable text. Text already in that layout (see
// tags_text_is_verbatim) is copied; any other is parsed and printed again. 0, or -1 when
// memory ran out.
int text_append_stored_tags(text_buffer_t* buffer, const char* tags_text);
// True when tags_text is exactly what cJSON_Print gives for its parsed value at any depth:
// arrays written "[a, b]", no objects, strings holding only the escapes cJSON writes, integers
// in int32 range without sign on zero, true, false and null, nested at most 64 deep, nothing
// before or after.
bool tags_text_is_verbatim(const char* tags_text);
// The slow form of text_append_stored_tags, for every text: cJSON_Parse, then cJSON_Print.
int text_append_reprinted_tags(text_buffer_t* buffer, const char* tags_text);

// Appends the event object of a stored row as it stands inside ["EVENT", sub, {...}]: the
// columns id, pubkey, created_at, kind, content, sig, tags from first_column on, in that order
// and under those names. A NULL text column is left out; created_at is printed as a double,
// kind saturated to int32 first; tags go through text_append_stored_tags. 0, or -1 when
// memory ran out.
int write_stored_event_object(text_buffer_t* buffer, sqlite3_stmt* row, int first_column);
// Appends a verified event object as it was stored, inside ["EVENT", sub, {...}]: of the
// client's members only the seven that find_event_members returns, in the client's order,
// under their lowercase names. Strings as sent (a non-string as ""), created_at and kind as
// json_number_to_int64 and json_number_to_int32 give them, tags as tags_text (the text the
// event was stored with, null meaning []) through text_append_stored_tags; tags that the
// client left out go last. 0, or -1 for no object or when memory ran out.
int write_live_event_object(text_buffer_t* buffer, const cJSON* event, const char* tags_text);

// Appends ["EVENT", "<sub_id>", <object>] around an object text from the writers above.
// 0, or -1 when memory ran out or sub_id or object is null.
int write_event_message(text_buffer_t* buffer, const char* sub_id, const char* object,
                        size_t object_length);
// Appends the whole EVENT message of a stored row in one pass, as write_event_message around
// write_stored_event_object would.
int write_stored_event_message(text_buffer_t* buffer, const char* sub_id, sqlite3_stmt* row,
                               int first_column);
