// COUNT: the filters are built as a REQ's are and counted by the stored stream's merge, so a
// count and a stored answer follow one set of rules.
#include "subscriptions/count_query.h"

#include <cstdint>

#include "access/restricted_reads.h"
#include "net/replies.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "subscriptions/stored_query.h"
#include "subscriptions/stored_stream.h"
#include "subscriptions/subscription_filter.h"

namespace {

// The filters of the first MAX_FILTERS_PER_SUBSCRIPTION filter objects, as a subscription
// keeps them; freed with the record.
struct count_filters_t {
    subscription_filter_t* filters[MAX_FILTERS_PER_SUBSCRIPTION] = {};
    int count = 0;
    count_filters_t() = default;
    count_filters_t(const count_filters_t&) = delete;
    count_filters_t& operator=(const count_filters_t&) = delete;
    ~count_filters_t() {
        for (int i = 0; i < count; ++i) free_subscription_filter(filters[i]);
    }
};

// Builds the filters; false when memory ran out.
bool build_count_filters(const cJSON* filters, count_filters_t* out) {
    for (const cJSON* e = filters->child;
         e != nullptr && out->count < g_limits.filters_per_subscription; e = e->next) {
        if (!cJSON_IsObject(e)) continue;
        subscription_filter_t* filter = create_subscription_filter(e);
        if (filter == nullptr) return false;
        out->filters[out->count++] = filter;
    }
    return true;
}

}  // namespace

void handle_count_message(const char* sub_id, const cJSON* filters, struct lws* wsi,
                          per_session_data* pss) {
    log_info("Handling COUNT message");
    if (sub_id == nullptr || !cJSON_IsArray(filters)) return;
    if (refuse_stored_query(sub_id, filters, wsi)) return;
    if (refuse_restricted_query(sub_id, filters, wsi, pss)) return;
    count_filters_t built;
    if (!build_count_filters(filters, &built)) {
        log_error("Failed to build the filters of a COUNT");
        send_closed(wsi, sub_id, "error: could not count");
        return;
    }
    int64_t matched = 0;
    if (built.count > 0 &&
        count_stored_events(built.filters, built.count, &matched, pss) == COUNT_OVER_BUDGET) {
        log_formatted(log_warning, LOG_LINE_SIZE,
                      "Refused COUNT '%.64s': its stored query passed its work budget", sub_id);
        send_closed(wsi, sub_id, CLOSED_OVER_BUDGET);
        return;
    }
    log_formatted(log_info, LOG_COUNT_LINE_SIZE, "Counted %lld events",
                  static_cast<long long>(matched));
    send_count(wsi, sub_id, matched);
}
