// The writes that need AUTH: every EVENT when writes require it, and a protected event (NIP-70,
// a ["-"] tag) when protected events are on, which only its own author may publish. Checked
// before ingestion, so a refused event is never stored or broadcast.
#pragma once

#include <cjson/cJSON.h>

struct lws;
struct per_session_data;

// The refusal of the event from this connection, or null when it may go on to ingestion:
// "auth-required: ..." from a connection that has not authenticated, "restricted: ..." for a
// protected event from a connection authenticated as others only. Null for everything while
// neither setting is on.
const char* auth_write_refusal(const per_session_data* pss, const cJSON* event);

// True when the event was refused: the connection then has had ["OK", id, false, reason] (given
// a string id) and, if it was kept back, its challenge first.
bool refuse_write_without_auth(struct lws* wsi, per_session_data* pss, const cJSON* event);
