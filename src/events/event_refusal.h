// EVENT messages that the relay cannot take as they came: too large to join, not valid JSON,
// or holding escaped NULs. Each still gets the OK false that NIP-01 asks for whenever its event
// id can be read; without one, nothing is answered.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

#include "events/raw_event_id.h"

struct lws;
struct per_session_data;

// The OK reasons, NIP-01's machine-readable prefix first.
constexpr const char* REASON_EVENT_NOT_JSON = "invalid: event is not valid JSON";
constexpr const char* REASON_EVENT_NUL = "invalid: NUL characters are not supported";

// The OK reason of an event in a message past the size limit in force
// ("invalid: event is larger than 131072 bytes" by default).
const char* event_too_large_reason();

// A message being dropped for its size: its pieces are scanned for the event id as they pass,
// and none is kept. Plain data inside per_session_data, zero-initialised.
struct dropped_message_t {
    raw_event_scan_t scan;
    int following;  // 1 from the piece that passed the limit until the message's last piece
};

// Starts on a message dropped for its size: scans the part joined so far (pss->rx_message) and
// the piece that took it past the limit. follow_dropped_message scans each further piece (it
// does nothing when no dropped message is being followed), and answer_dropped_message sends the
// OK once the last piece has passed and clears the scan.
void start_dropped_message(per_session_data* pss, const void* piece, size_t len);
void follow_dropped_message(per_session_data* pss, const void* piece, size_t len);
void answer_dropped_message(struct lws* wsi, dropped_message_t* dropped);

// Answers a client message that is not valid JSON (it did not parse, or is not UTF-8) when it
// reads as an EVENT message with an id.
void refuse_unparsable_event(struct lws* wsi, const char* text, size_t len);

// True when message, parsed from text, is an EVENT message whose event holds an escaped NUL in
// any string (the parser cuts the string there, so the event could only be refused as a
// mismatch of its id). The event is then refused with an OK, given a string id, and is to be
// handled no further.
bool refuse_event_with_nul(struct lws* wsi, const cJSON* message, const char* text, size_t len);
