// The subscription activity log: a subscription's "created" and "closed" rows, its live count
// and every live delivery, in the audit tables. Best-effort and silent: without g_db, or when a
// statement fails, nothing is written and nothing is said.
#pragma once

#include <cstdint>

#include "handles.h"

struct subscription;

// Inserts the "created" row with the filters as text and stores its rowid in
// sub->created_row_id (0 when no row was written).
void log_subscription_created(struct subscription* sub);

// Inserts the "closed" row (client_ip null gives "unknown"), then sets ended_at on the
// subscription's own "created" row, created_row_id, if that row is still open.
void log_subscription_closed(const char* sub_id, const char* client_ip, int64_t created_row_id);

// Sets events_sent on the subscription's own "created" row.
void update_subscription_events_sent(int64_t created_row_id, int events_sent);

// Sets ended_at to now on every "created" row still open: rows that a run which ended without
// closing its subscriptions (killed, or crashed) left behind. Called once at start-up, before
// any subscription opens; events_sent stays, and no "closed" row is added. Returns the number
// of rows closed, or -1 when the statement failed (nothing is said).
int close_subscriptions_left_open(void);

// Inserts one event_broadcasts row for a live delivery.
void log_event_broadcast(const char* event_id, const char* sub_id, const char* client_ip);

// Counts a live delivery queued for sub in events_sent, noting the transaction it belongs to,
// and inserts its event_broadcasts row (none for a null event_id).
void log_live_delivery(struct subscription* sub, const char* event_id);

// The filter text of a "created" row: a JSON array of one object per filter, as the relay
// understood it, printed with cJSON_Print. Null when it cannot be made (the row then holds "[]").
json_text_ptr subscription_filter_text(const struct subscription* sub);
