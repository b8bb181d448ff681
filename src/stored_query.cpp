// The answer to a client's REQ: refusals first, then registration, then the stored events of
// every filter object, streamed (stored_stream.h) and followed by EOSE.
#include "stored_query.h"

#include <cstring>

#include "handles.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "replies.h"
#include "stored_stream.h"
#include "subscription_manager.h"
#include "websocket_server.h"

namespace {

// Turns one REQ into a registered subscription and then starts its stored answer.
// handle_req_message checks its arguments, open_subscription applies the limits and registers, and
// start_stored_answer takes over from there. The subscription is already in the manager when the
// answer reads its upper seq bound, and a refusal at any step ends in a return of 0.
constexpr const char* CLOSED_TOO_MANY = "error: too many subscriptions";
constexpr const char* CLOSED_LIMIT_REACHED = "error: subscription limit reached";
constexpr const char* CLOSED_ID_TOO_LONG = "error: subscription id too long";

// Checks, replacement and registration. The registered subscription, or null after the
// refusal has been logged and answered.
subscription_t* open_subscription(const char* sub_id, cJSON* filters, struct lws* wsi,
                                  per_session_data* pss) {
    if (std::strlen(sub_id) >= SUBSCRIPTION_ID_SIZE) {
        log_error("Subscription id too long");
        send_closed(wsi, sub_id, CLOSED_ID_TOO_LONG);
        return nullptr;
    }
    // Closing comes before the limit check, so the count compared below is the one left after the
    // replacement. The old subscription stays closed even if the new one is then refused.
    if (pss != nullptr && connection_holds_subscription(pss, sub_id)) {
        close_connection_subscription(sub_id, wsi, pss);
    }
    // With a maximum of 20, a count of 19 passes and a count of 20 is refused.
    if (pss != nullptr &&
        pss->subscription_count >= g_subscription_manager.max_subscriptions_per_client) {
        log_error("Maximum subscriptions per client exceeded");
        send_closed(wsi, sub_id, CLOSED_TOO_MANY);
        return nullptr;
    }
    subscription_t* sub =
        create_subscription(sub_id, wsi, filters, pss != nullptr ? pss->client_ip : "unknown");
    if (sub == nullptr) {
        log_error("Failed to create subscription");
        return nullptr;
    }
    // A subscription the manager did not accept is still owned here, so it is freed. Linking waits
    // until after this, so the connection's list never holds a freed one.
    if (add_subscription_to_manager(sub) != 0) {
        log_error("Failed to add subscription to global manager");
        free_subscription(sub);
        send_closed(wsi, sub_id, CLOSED_LIMIT_REACHED);
        return nullptr;
    }
    if (pss != nullptr) link_subscription_to_connection(pss, sub);
    return sub;
}

}  // namespace

int handle_req_message(const char* sub_id, cJSON* filters, struct lws* wsi, per_session_data* pss) {
    log_info("Handling REQ message for persistent subscription");
    if (!cJSON_IsArray(filters)) {
        log_error("REQ filters is not an array");
        return 0;
    }
    // Must precede open_subscription, which takes the id's length at once.
    if (sub_id == nullptr) return 0;
    subscription_t* sub = open_subscription(sub_id, filters, wsi, pss);
    if (sub == nullptr) return 0;
    // Converts 0 for success into 1. If the answer cannot start, the result is 0 but the
    // subscription stays registered.
    return start_stored_answer(sub, filters, pss) == 0 ? 1 : 0;
}
