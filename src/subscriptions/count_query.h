// The answer to a client's COUNT (NIP-45): the number of distinct stored events that match any
// of its filters, with the filters, refusals and work budget of a stored answer. It opens no
// subscription and writes no audit row.
#pragma once

#include <cjson/cJSON.h>

struct lws;
struct per_session_data;

// Handles ["COUNT", sub_id, filters…]; filters is a JSON array of the elements after the id
// (the caller keeps it). Sends ["COUNT", sub_id, {"count": n}] over the filter objects among the
// first MAX_FILTERS_PER_SUBSCRIPTION elements (their limits ignored; none counts 0), or
// ["CLOSED", sub_id, reason] for the refusals of a REQ and a count that passed its work budget.
// pss, the counting connection (may be null), is the reader of restricted reads.
void handle_count_message(const char* sub_id, const cJSON* filters, struct lws* wsi,
                          per_session_data* pss = nullptr);
