// The process-wide registry of live subscriptions.
#include "subscription_manager.h"

// Until subscriptions exist a connection's list is always empty.
void remove_connection_subscriptions(struct lws*, per_session_data*) {}
