// The answer to a client's REQ: open a live subscription for the connection, then stream the
// stored events that match each filter, newest first.
#pragma once

#include <cjson/cJSON.h>

struct lws;
struct per_session_data;

// Handles ["REQ", sub_id, filters…]; filters is a JSON array of copies of the elements after
// the id, which the caller deletes (nothing here keeps a reference). An id already open on the
// connection is replaced; an id longer than SUBSCRIPTION_ID_SIZE - 1 characters, the
// per-connection limit and the global limit are refused with CLOSED. pss may be null: then no
// per-connection limit applies and the subscription joins no connection list. Returns 1 when
// the stored answer has started: it sends its EOSE itself when it ends (stored_stream.h); 0 on
// every refusal, when the caller sends EOSE.
int handle_req_message(const char* sub_id, cJSON* filters, struct lws* wsi, per_session_data* pss);
