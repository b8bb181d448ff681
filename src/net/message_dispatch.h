// Receive handling: join a message's pieces, then copy, log, parse and route EVENT, REQ, CLOSE,
// COUNT.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

#include "store/event_ingest.h"

struct lws;
struct per_session_data;

// Called for every LWS_CALLBACK_RECEIVE piece; pss may be null. Pieces of a message wait in pss
// until its last one; their bytes for all connections together are bounded
// (MAX_INCOMPLETE_TOTAL_BYTES), and a message must end within its time-out from its first piece
// (INCOMPLETE_MESSAGE_TIMEOUT_SECONDS), else the connection is closed.
void handle_received_payload(struct lws* wsi, per_session_data* pss, const void* in, size_t len);

// The timer of a message that stayed incomplete: closes its connection with a WARNING line
// when its last piece has still not come. Called on the connection's timer callback.
void close_stalled_message(per_session_data* pss);
// Frees the pieces of the message being joined, for a connection that closes.
void forget_received_message(per_session_data* pss);

// Handles one complete client message of len bytes (no NUL needed): parses it, and handles it
// now, or when its turn comes behind the connection's EVENTs in the verification pool.
void dispatch_client_message(struct lws* wsi, per_session_data* pss, const char* text, size_t len);

// The checks of an EVENT's event that come before its verification: the connection's rate
// limit for EVENTs, then the write policy (write_policy.h). True when one refused it, with
// *check holding the refusal for ingestion to answer in the event's turn; each EVENT is taken
// through here once, where it arrives.
bool refuse_event_before_verify(per_session_data* pss, const cJSON* event, event_check_t* check);

// The handling of a parsed message: text is its NUL-terminated copy (len bytes), message its
// parse, null when it was not UTF-8 or not valid JSON (refused when it reads as an EVENT). A
// message with escaped NULs is refused; the rest goes to EVENT, REQ, CLOSE, COUNT or AUTH.
// checked: the pool's verdict on its event (an EVENT's or an AUTH's), or null to check it here.
// Keeps no reference to text or message.
void handle_parsed_message(struct lws* wsi, per_session_data* pss, const char* text, size_t len,
                           cJSON* message, const event_check_t* checked);
