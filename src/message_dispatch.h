// Receive handling: join a message's pieces, then copy, log, parse and route EVENT, REQ, CLOSE.
#pragma once

#include <cstddef>

struct lws;
struct per_session_data;

// Called for every LWS_CALLBACK_RECEIVE piece; pss may be null.
void handle_received_payload(struct lws* wsi, per_session_data* pss, const void* in, size_t len);

// Handles one complete client message of len bytes (no NUL needed).
void dispatch_client_message(struct lws* wsi, per_session_data* pss, const char* text, size_t len);
