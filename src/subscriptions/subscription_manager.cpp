// The process-wide registry of live subscriptions. One service thread does all the work, but
// the list is still guarded by subscriptions_lock, always taken after a connection's
// session_lock and never the other way round.
#include "subscriptions/subscription_manager.h"

#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>

#include "access/restricted_reads.h"
#include "events/event_text.h"
#include "fixed_text.h"
#include "handles.h"
#include "metrics.h"
#include "net/outbound.h"
#include "net/websocket_server.h"
#include "relay_log.h"
#include "store/service_pass.h"
#include "subscriptions/stored_stream.h"
#include "subscriptions/subscription_log.h"

subscription_manager_t g_subscription_manager = {
    nullptr, PTHREAD_MUTEX_INITIALIZER, 0, MAX_SUBSCRIPTIONS_PER_CLIENT, MAX_TOTAL_SUBSCRIPTIONS, 0,
    0};

namespace {

// True on the thread that holds subscriptions_lock (every hold is a manager_lock): a write that
// fails inside the broadcast's hold settles its transaction, and the forgetting that follows
// must not take the lock a second time.
thread_local bool t_holds_manager_lock = false;

struct manager_lock : mutex_guard {
    manager_lock() : mutex_guard(&g_subscription_manager.subscriptions_lock) {
        t_holds_manager_lock = true;
    }
    ~manager_lock() { t_holds_manager_lock = false; }
    manager_lock(const manager_lock&) = delete;
    manager_lock& operator=(const manager_lock&) = delete;
};

// Takes a rolled-back transaction out of every record. Called with subscriptions_lock held.
void forget_transaction_in_list(uint64_t txn) {
    for (subscription_t* sub = g_subscription_manager.active_subscriptions; sub != nullptr;
         sub = sub->next) {
        if (sub->created_txn == txn) {
            sub->created_row_id = 0;
            sub->created_txn = 0;
        }
        if (sub->deliveries_txn == txn) {
            sub->events_sent -= sub->deliveries_in_txn;
            sub->deliveries_in_txn = 0;
            sub->deliveries_txn = 0;
        }
    }
}

// Appends a filter for each filter object, up to the cap; the warning is written when the cap
// is reached and the array still holds an element of any kind.
void build_filter_chain(subscription_t* sub, const cJSON* filters_array) {
    subscription_filter_t** tail = &sub->filters;
    for (const cJSON* element = filters_array->child; element != nullptr; element = element->next) {
        if (sub->filter_count == g_limits.filters_per_subscription) {
            log_warning("Maximum filters per subscription exceeded, ignoring excess filters");
            return;
        }
        if (!cJSON_IsObject(element)) continue;
        subscription_filter_t* filter = create_subscription_filter(element);
        if (filter == nullptr) continue;
        sub->filter_summaries[sub->filter_count] = summarize_subscription_filter(filter);
        sub->filter_refs[sub->filter_count++] = filter;
        *tail = filter;
        tail = &filter->next;
    }
}

// Unlinks the newest record with sub_id (of wsi, when given) from the manager's list; null
// when there is none. Called with subscriptions_lock held.
subscription_t* unlink_subscription(const char* sub_id, struct lws* wsi) {
    subscription_t** link = &g_subscription_manager.active_subscriptions;
    for (; *link != nullptr; link = &(*link)->next) {
        subscription_t* sub = *link;
        if (std::strcmp(sub->id, sub_id) == 0 && (wsi == nullptr || sub->wsi == wsi)) {
            *link = sub->next;
            sub->next = nullptr;
            return sub;
        }
    }
    return nullptr;
}

// Queues ["EVENT", sub id, event] for one subscription, around the event's text written once
// for the whole broadcast, and records the delivery. 1 when it was queued.
int deliver_event(subscription_t* sub, const text_buffer_t& object, text_buffer_t* sub_id,
                  const char* event_id) {
    text_buffer_reset(sub_id);
    text_append_json_string(sub_id, sub->id);
    if (sub_id->failed) return 0;
    const outbound_part_t parts[5] = {{"[\"EVENT\", ", 10},
                                      {sub_id->data, sub_id->length},
                                      {", ", 2},
                                      {object.data, object.length},
                                      {"]", 1}};
    // A delivery queued under the open transaction is dropped when that fails.
    const uint64_t mark = pass_message_mark();
    if (send_relay_text(sub->wsi, parts, 5, OUTBOUND_LIVE_EVENT) != 0) return 0;
    pass_count_on_commit(mark, COMMITTED_DELIVERY);
    log_live_delivery(sub, event_id);
    return 1;
}

// The texts of one broadcast, freed with it.
struct broadcast_text_t {
    text_buffer_t object{};  // the event object, as it stands inside each message
    text_buffer_t sub_id{};  // one subscription's id as a JSON string
    broadcast_text_t() = default;
    broadcast_text_t(const broadcast_text_t&) = delete;
    broadcast_text_t& operator=(const broadcast_text_t&) = delete;
    ~broadcast_text_t() {
        text_buffer_free(&object);
        text_buffer_free(&sub_id);
    }
};

// True when the subscription's connection may receive the event (restricted_reads.h). Asked
// only for an event of a restricted kind; a subscription without a connection record (a test's)
// counts as one that has not authenticated.
bool reader_may_see(const subscription_t* sub, const restricted_event_t* event) {
    const auto* pss = sub->wsi != nullptr
                          ? static_cast<const per_session_data*>(lws_wsi_user(sub->wsi))
                          : nullptr;
    return restricted_event_visible(event, pss);
}

// The restricted-read view of one broadcast's event, released with it.
struct restricted_view_t {
    restricted_event_t event{};
    explicit restricted_view_t(const filter_event_t* view) {
        describe_restricted_event(view, &event);
    }
    ~restricted_view_t() { release_restricted_event(&event); }
    restricted_view_t(const restricted_view_t&) = delete;
    restricted_view_t& operator=(const restricted_view_t&) = delete;
};

// The tags text an event is stored with: cJSON_Print of its tags array, or null for "[]".
json_text_ptr stored_tags_text(const cJSON* event) {
    const cJSON* tags = cJSON_GetObjectItem(event, "tags");
    return json_text_ptr(cJSON_IsArray(tags) ? cJSON_Print(tags) : nullptr);
}

}  // namespace

int subscription_matches_event(const subscription_t* sub, const filter_event_t* view) {
    for (int i = 0; i < sub->filter_count; ++i) {
        if (filter_summary_may_match(&sub->filter_summaries[i], &view->summary) &&
            filter_event_matches(view, sub->filter_refs[i])) {
            return 1;
        }
    }
    return 0;
}

subscription_t* create_subscription(const char* sub_id, struct lws* wsi, const cJSON* filters_array,
                                    const char* client_ip) {
    if (sub_id == nullptr || wsi == nullptr || filters_array == nullptr) return nullptr;
    auto* sub = static_cast<subscription_t*>(std::calloc(1, sizeof(subscription_t)));
    if (sub == nullptr) return nullptr;
    copy_truncated(sub->id, sizeof sub->id, sub_id);
    sub->wsi = wsi;
    if (client_ip != nullptr) copy_truncated(sub->client_ip, sizeof sub->client_ip, client_ip);
    sub->created_at = std::time(nullptr);
    sub->active = 1;
    if (cJSON_IsArray(filters_array)) build_filter_chain(sub, filters_array);
    if (sub->filter_count == 0) {
        log_error("No valid filters found for subscription");
        free_subscription(sub);
        return nullptr;
    }
    return sub;
}

void free_subscription(subscription_t* sub) {
    if (sub == nullptr) return;
    free_stored_answer(sub->answer);
    free_subscription_filter(sub->filters);
    std::free(sub);
}

int add_subscription_to_manager(subscription_t* sub) {
    if (sub == nullptr) return -1;
    int total = 0;
    {
        manager_lock lock;
        subscription_manager_t& m = g_subscription_manager;
        if (m.total_subscriptions >= m.max_total_subscriptions) {
            total = -1;
        } else {
            sub->next = m.active_subscriptions;
            m.active_subscriptions = sub;
            m.total_created += 1;
            total = ++m.total_subscriptions;
        }
    }
    if (total < 0) {
        log_error("Maximum total subscriptions reached");
        return -1;
    }
    log_subscription_created(sub);
    log_formatted(log_info, LOG_LINE_SIZE, "Added subscription '%s' (total: %d)", sub->id, total);
    return 0;
}

int remove_subscription_from_manager(const char* sub_id, struct lws* wsi) {
    if (sub_id == nullptr) return -1;
    subscription_t* sub = nullptr;
    int total = 0;
    {
        manager_lock lock;
        sub = unlink_subscription(sub_id, wsi);
        if (sub != nullptr) total = --g_subscription_manager.total_subscriptions;
    }
    if (sub == nullptr) {
        log_formatted(log_warning, LOG_LINE_SIZE, "Subscription '%s' not found for removal",
                      sub_id);
        return -1;
    }
    log_subscription_closed(sub_id, sub->client_ip, sub->created_row_id);
    update_subscription_events_sent(sub->created_row_id, sub->events_sent);
    log_formatted(log_info, LOG_LINE_SIZE, "Removed subscription '%s' (total: %d)", sub_id, total);
    free_subscription(sub);
    return 0;
}

bool connection_holds_subscription(per_session_data* pss, const char* sub_id) {
    mutex_guard lock(&pss->session_lock);
    for (const subscription_t* s = pss->subscriptions; s != nullptr; s = s->session_next) {
        if (std::strcmp(s->id, sub_id) == 0) return true;
    }
    return false;
}

void link_subscription_to_connection(per_session_data* pss, subscription_t* sub) {
    mutex_guard lock(&pss->session_lock);
    sub->session_next = pss->subscriptions;
    pss->subscriptions = sub;
    pss->subscription_count += 1;
}

int close_connection_subscription(const char* sub_id, struct lws* wsi, per_session_data* pss) {
    if (pss != nullptr) {
        mutex_guard lock(&pss->session_lock);
        for (subscription_t** link = &pss->subscriptions; *link != nullptr;
             link = &(*link)->session_next) {
            if (std::strcmp((*link)->id, sub_id) == 0) {
                drop_stored_answer(pss, *link);
                *link = (*link)->session_next;
                pss->subscription_count -= 1;
                break;
            }
        }
    }
    return remove_subscription_from_manager(sub_id, wsi);
}

void remove_connection_subscriptions(struct lws* wsi, per_session_data* pss) {
    if (pss == nullptr) return;
    subscription_t* sub = pss->subscriptions;
    while (sub != nullptr) {
        subscription_t* following = sub->session_next;
        remove_subscription_from_manager(sub->id, wsi);
        sub = following;
    }
}

int broadcast_event_to_subscriptions(const cJSON* event, const char* tags_text) {
    if (event == nullptr) return 0;
    // Matched as stored, so that a live subscription gets what its stored answer would list.
    filter_event_t view;
    describe_stored_event(event, &view);
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    const char* event_id = cJSON_IsString(id) ? id->valuestring : nullptr;
    int delivered = 0;
    {
        manager_lock lock;
        subscription_t* sub = g_subscription_manager.active_subscriptions;
        if (sub == nullptr) return 0;
        json_text_ptr printed_tags;
        if (tags_text == nullptr) {
            printed_tags = stored_tags_text(event);
            tags_text = printed_tags ? printed_tags.get() : "[]";
        }
        // The event as verified and stored, written once for every subscriber.
        broadcast_text_t text;
        if (write_live_event_object(&text.object, event, tags_text) != 0) return 0;
        // The transaction that holds the event: when a write of the broadcast makes SQLite roll
        // it back, the event is not stored, and no more of it goes out.
        const uint64_t txn = pass_message_mark();
        const restricted_view_t restricted(&view);
        for (; sub != nullptr && !pass_transaction_failed(txn); sub = sub->next) {
            if (!sub->active || !subscription_matches_event(sub, &view)) continue;
            if (restricted.event.restricted && !reader_may_see(sub, &restricted.event)) continue;
            delivered += deliver_event(sub, text.object, &text.sub_id, event_id);
        }
        g_subscription_manager.total_events_broadcast += static_cast<uint64_t>(delivered);
    }
    if (delivered > 0) {
        log_formatted(log_info, LOG_COUNT_LINE_SIZE, "Broadcasted event to %d subscriptions",
                      delivered);
    }
    return delivered;
}

// Runs where a write failed: under the broadcast's hold of subscriptions_lock, or anywhere
// else (a closing subscription's rows, a commit), where it takes the lock itself; a
// connection's session_lock may be held then, which comes first in the order.
void forget_rolled_back_transaction(uint64_t txn) {
    if (txn == 0) return;
    if (t_holds_manager_lock) {
        forget_transaction_in_list(txn);
        return;
    }
    manager_lock lock;
    forget_transaction_in_list(txn);
}
