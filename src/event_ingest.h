// Event ingestion: check, verify, classify and store published events.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

enum event_type_t {
    EVENT_TYPE_REGULAR = 0,
    EVENT_TYPE_REPLACEABLE = 1,
    EVENT_TYPE_EPHEMERAL = 2,
    EVENT_TYPE_ADDRESSABLE = 3,
    EVENT_TYPE_UNKNOWN = 4,
};

// Verifies, classifies and stores event. 0 when stored or already stored, -1 when refused.
// When ok_message is not null it receives the OK message for the answer (static text):
// "" on success, "invalid: ..." when verification failed, "error: failed to store event" else.
int handle_event_message(cJSON* event, const char** ok_message = nullptr);
int store_event(cJSON* event, const char** ok_message = nullptr);
// 0 when the event's id and signature are valid; otherwise -1 and *reason (if not null) says why.
int verify_event(cJSON* event, const char** reason = nullptr);
event_type_t classify_event_kind(int32_t kind);
const char* event_type_to_string(event_type_t type);
