// The client's answer to a challenge, ["AUTH", event]: a signed kind 22242 event naming this
// relay and this connection's challenge, made within ten minutes of now. Each field is checked,
// and the answer is ["OK", id, true, ""] or false with the first field that failed.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "store/event_ingest.h"

struct lws;
struct per_session_data;

// The kind of an AUTH event, and how far its created_at may lie from now, either way.
constexpr int32_t AUTH_EVENT_KIND = 22242;
constexpr int64_t AUTH_EVENT_MAX_SKEW_SECONDS = 10 * 60;

// Handles ["AUTH", event] while AUTH is on. A message without an event object, or an event
// without a string id, gets no answer. checked: the pool's verdict on the event's id and
// signature, or null to check them here. The event is never stored or broadcast, and no
// reference to message is kept.
void handle_auth_message(struct lws* wsi, per_session_data* pss, const cJSON* message,
                         const event_check_t* checked);

// Null when event proves the connection with this challenge to the relay at public_url at time
// now; else the OK message naming the first field that failed. Checks every field but the id
// and the signature, which the caller has verified.
const char* check_auth_fields(const cJSON* event, const char* challenge, const char* public_url,
                              int64_t now);
