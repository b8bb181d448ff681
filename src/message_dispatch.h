// Receive handling: join a message's pieces, then copy, log, parse and route EVENT, REQ, CLOSE,
// COUNT.
#pragma once

#include <cstddef>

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

// Handles one complete client message of len bytes (no NUL needed).
void dispatch_client_message(struct lws* wsi, per_session_data* pss, const char* text, size_t len);
