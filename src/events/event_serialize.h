// The serialisation whose SHA-256 is an event's id: the compact JSON array
// [0, pubkey, created_at, kind, tags, content], in either of the two escape styles that
// clients use for control characters.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "events/json_escape.h"
#include "handles.h"

struct event_serialization_t {
    malloc_ptr text;          // the bytes, NUL-ended (the NUL is not counted)
    size_t length;            // bytes without the NUL
    bool has_other_controls;  // a string held a control character outside the seven escapes,
                              // so the other escape style gives other bytes
};

// Serialises the id fields. tags may be null or any JSON value but an array: it is written as
// []. An array may hold any JSON; numbers inside it are written as JSON.stringify writes them.
// created_at and kind are written as decimal integers. Returns 0 with *out filled (the caller
// owns out->text), or -1 when memory runs out.
int serialize_event_for_id(const char* pubkey, int64_t created_at, int32_t kind, const cJSON* tags,
                           const char* content, event_escape_t escape, event_serialization_t* out);
