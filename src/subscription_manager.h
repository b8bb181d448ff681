// The process-wide registry of live subscriptions (being built; see subscription_manager.cpp).
#pragma once

struct lws;
struct per_session_data;

// Removes every subscription in a closing connection's list from the manager. Called with the
// connection's session_lock held.
void remove_connection_subscriptions(struct lws* wsi, per_session_data* pss);
