// The one sender of relay messages. libwebsockets 4.1 corrupts the stream when a second
// lws_write follows a partly sent frame, so every message is queued whole and written one per
// writeable callback, in order.
#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>

#include "handles.h"
#include "relay_limits.h"
#include "outbound.h"
#include "relay_log.h"
#include "websocket_server.h"

namespace {

per_session_data* session_of(struct lws* wsi) {
    if (wsi == nullptr) return nullptr;
    auto* pss = static_cast<per_session_data*>(lws_wsi_user(wsi));
    return pss != nullptr && pss->established ? pss : nullptr;
}

void close_overflowed_connection(struct lws* wsi, const per_session_data* pss) {
    log_formatted(log_warning, LOG_LINE_SIZE,
                  "Closing connection from %s: more than %zu bytes waiting to be sent",
                  pss->client_ip, MAX_OUTBOUND_QUEUE_BYTES);
    // Closed on the next service pass: this may run inside another connection's callback.
    lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
}

}  // namespace

int send_relay_message(struct lws* wsi, const cJSON* message) {
    per_session_data* pss = session_of(wsi);
    if (pss == nullptr || message == nullptr || pss->outbound.overflowed) return -1;
    json_text_ptr text(cJSON_Print(message));
    if (!text) return -1;
    if (outbound_queue_push(&pss->outbound, text.get(), std::strlen(text.get()),
                            MAX_OUTBOUND_QUEUE_BYTES) != 0) {
        if (pss->outbound.overflowed) close_overflowed_connection(wsi, pss);
        return -1;
    }
    lws_callback_on_writable(wsi);
    return 0;
}

int write_next_queued_message(struct lws* wsi) {
    per_session_data* pss = session_of(wsi);
    if (pss == nullptr) return 0;
    outbound_message_t* message = outbound_queue_pop(&pss->outbound);
    if (message == nullptr) return 0;
    const int written =
        lws_write(wsi, outbound_message_bytes(message) + LWS_PRE, message->length, LWS_WRITE_TEXT);
    std::free(message);
    if (written < 0) return -1;
    if (pss->outbound.head != nullptr) lws_callback_on_writable(wsi);
    return 0;
}
