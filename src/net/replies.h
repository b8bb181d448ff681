// The relay's messages to a client, each built as a JSON array and sent through the one
// sender (outbound.h): OK, EOSE, COUNT and CLOSED; EVENT messages are written by event_text.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handles.h"

struct lws;

// The refusal of an event that could not be stored, wherever that is found out.
constexpr const char* OK_STORE_FAILED = "error: failed to store event";
// The OK true of an event that is stored already (NIP-01's own wording).
constexpr const char* OK_DUPLICATE = "duplicate: already have this event";

// ["OK", event_id, accepted, text]. stored_now tells that accepted answers an event written in
// the open transaction, so that a failed commit turns it into a refusal.
void send_ok(struct lws* wsi, const char* event_id, bool accepted, const char* text,
             bool stored_now = false);
// ["EOSE", sub_id]
void send_eose(struct lws* wsi, const char* sub_id);
// ["COUNT", sub_id, {"count": count}]
void send_count(struct lws* wsi, const char* sub_id, int64_t count);
// ["CLOSED", sub_id, reason]
void send_closed(struct lws* wsi, const char* sub_id, const char* reason);

// The text of ["OK", id, false, OK_STORE_FAILED] for the id of an OK message's text (length
// bytes, no NUL needed). Null when the text is not an OK message or memory runs out.
json_text_ptr print_refusal_of_ok(const char* ok_text, size_t length);
