// The answer to a client's REQ: refusals first, then registration, then the stored events of
// its filters, streamed (stored_stream.h) and followed by EOSE.
#include "subscriptions/stored_query.h"

#include <strings.h>

#include <cstring>

#include "access/restricted_reads.h"
#include "handles.h"
#include "net/replies.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "subscriptions/stored_stream.h"
#include "subscriptions/subscription_filter.h"
#include "subscriptions/subscription_manager.h"

namespace {

constexpr const char* CLOSED_TOO_MANY = "error: too many subscriptions";
constexpr const char* CLOSED_LIMIT_REACHED = "error: subscription limit reached";
constexpr const char* CLOSED_ID_TOO_LONG = "error: subscription id too long";
constexpr const char* CLOSED_TOO_MANY_VALUES = "invalid: a filter holds more than 2000 values";
static_assert(MAX_FILTER_VALUES == 2000, "the refusal names the limit");

// The values of a filter object's lists: ids, authors, kinds and every tag member's array.
int count_filter_values(const cJSON* filter) {
    int values = 0;
    for (const cJSON* member = filter->child; member != nullptr; member = member->next) {
        if (!cJSON_IsArray(member) || member->string == nullptr) continue;
        const bool listed =
            is_tag_filter_name(member->string) || strcasecmp(member->string, "ids") == 0 ||
            strcasecmp(member->string, "authors") == 0 || strcasecmp(member->string, "kinds") == 0;
        if (listed) values += cJSON_GetArraySize(member);
    }
    return values;
}

// True when one of the filter objects that the subscription would keep (the first
// MAX_FILTERS_PER_SUBSCRIPTION) holds more than MAX_FILTER_VALUES values.
bool has_oversized_filter(const cJSON* filters) {
    int objects = 0;
    for (const cJSON* e = filters->child;
         e != nullptr && objects < g_limits.filters_per_subscription; e = e->next) {
        if (!cJSON_IsObject(e)) continue;
        ++objects;
        if (count_filter_values(e) > MAX_FILTER_VALUES) return true;
    }
    return false;
}

// One WARNING line for the elements of the filters array that are not filter objects.
void warn_of_non_objects(const cJSON* filters) {
    int invalid = 0;
    for (const cJSON* e = filters->child; e != nullptr; e = e->next) {
        if (!cJSON_IsObject(e)) ++invalid;
    }
    if (invalid > 0) {
        log_formatted(log_warning, LOG_COUNT_LINE_SIZE,
                      "Invalid filter object: %d elements of the REQ ignored", invalid);
    }
}

}  // namespace

const char* stored_query_refusal(const char* sub_id, const cJSON* filters) {
    if (std::strlen(sub_id) > static_cast<size_t>(g_limits.subscription_id_length)) {
        log_error("Subscription id too long");
        return CLOSED_ID_TOO_LONG;
    }
    if (has_oversized_filter(filters)) {
        log_formatted(log_error, LOG_LINE_SIZE, "Subscription filter holds more than %d values",
                      MAX_FILTER_VALUES);
        return CLOSED_TOO_MANY_VALUES;
    }
    return nullptr;
}

bool refuse_stored_query(const char* sub_id, const cJSON* filters, struct lws* wsi) {
    const char* reason = stored_query_refusal(sub_id, filters);
    if (reason != nullptr) send_closed(wsi, sub_id, reason);
    return reason != nullptr;
}

namespace {

enum open_result_t { OPENED, REFUSED, NOT_OPENED };

// Checks, replacement and registration: OPENED with *opened set, REFUSED after a CLOSED, or
// NOT_OPENED (no filter could be built, or memory ran out) after the failure has been logged.
open_result_t open_subscription(const char* sub_id, cJSON* filters, struct lws* wsi,
                                per_session_data* pss, subscription_t** opened) {
    if (refuse_stored_query(sub_id, filters, wsi)) return REFUSED;
    if (pss != nullptr && connection_holds_subscription(pss, sub_id)) {
        close_connection_subscription(sub_id, wsi, pss);
    }
    if (refuse_restricted_query(sub_id, filters, wsi, pss)) return REFUSED;
    if (pss != nullptr &&
        pss->subscription_count >= g_subscription_manager.max_subscriptions_per_client) {
        log_error("Maximum subscriptions per client exceeded");
        send_closed(wsi, sub_id, CLOSED_TOO_MANY);
        return REFUSED;
    }
    subscription_t* sub =
        create_subscription(sub_id, wsi, filters, pss != nullptr ? pss->client_ip : "unknown");
    if (sub == nullptr) {
        log_error("Failed to create subscription");
        return NOT_OPENED;
    }
    if (add_subscription_to_manager(sub) != 0) {
        log_error("Failed to add subscription to global manager");
        free_subscription(sub);
        send_closed(wsi, sub_id, CLOSED_LIMIT_REACHED);
        return REFUSED;
    }
    if (pss != nullptr) link_subscription_to_connection(pss, sub);
    *opened = sub;
    return OPENED;
}

}  // namespace

int handle_req_message(const char* sub_id, cJSON* filters, struct lws* wsi, per_session_data* pss) {
    log_info("Handling REQ message for persistent subscription");
    if (!cJSON_IsArray(filters)) {
        log_error("REQ filters is not an array");
        return 0;
    }
    if (sub_id == nullptr) return 0;
    warn_of_non_objects(filters);
    subscription_t* sub = nullptr;
    switch (open_subscription(sub_id, filters, wsi, pss, &sub)) {
        case OPENED:
            return start_stored_answer(sub, pss) == 0 ? 1 : 0;
        case REFUSED:
            return 1;  // the CLOSED ends it: nothing follows for this id
        case NOT_OPENED:
            return 0;
    }
    return 0;
}
