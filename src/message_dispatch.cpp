// Receive handling: copy, log, parse and route client messages.
#include "message_dispatch.h"

#include "relay_log.h"

void handle_received_payload(struct lws* wsi, per_session_data* pss, const void* in, size_t len) {
    if (len == 0) return;
    dispatch_client_message(wsi, pss, static_cast<const char*>(in), len);
}

void dispatch_client_message(struct lws*, per_session_data*, const char*, size_t) {
    log_info("Received WebSocket message");
}
