// The answer to a client's REQ: open a live subscription for the connection, then stream the
// stored events that match each filter, newest first.
#pragma once

#include <cjson/cJSON.h>

struct lws;
struct per_session_data;

// Handles ["REQ", sub_id, filters…]; filters is a JSON array of copies of the elements after
// the id, which the caller deletes (nothing here keeps a reference). An id already open on the
// connection is replaced; an id longer than SUBSCRIPTION_ID_SIZE - 1 characters, a filter with
// more than MAX_FILTER_VALUES values, the per-connection limit and the global limit are refused
// with CLOSED. pss may be null: then no
// per-connection limit applies and the subscription joins no connection list. Returns 1 when
// the REQ has its answer: the stored answer has started and sends its EOSE (or CLOSED) itself
// when it ends (stored_stream.h), or the REQ was refused with CLOSED, after which nothing is sent
// for that id. 0 when the caller sends EOSE (no filter object, or memory ran out).
int handle_req_message(const char* sub_id, cJSON* filters, struct lws* wsi, per_session_data* pss);

// The refusals that a REQ and a COUNT share, before anything runs: an id of
// SUBSCRIPTION_ID_SIZE characters or more, a filter (of the first MAX_FILTERS_PER_SUBSCRIPTION
// objects) holding more than MAX_FILTER_VALUES values. True after the CLOSED was sent.
bool refuse_stored_query(const char* sub_id, const cJSON* filters, struct lws* wsi);
// The same refusals as a reason text (logged), or null; a negentropy session sends it as NEG-ERR.
const char* stored_query_refusal(const char* sub_id, const cJSON* filters);
