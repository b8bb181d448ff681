// The process-wide registry of live subscriptions: creation under the filter limit,
// registration under the global limit, removal (also of a closing connection's subscriptions)
// and the live broadcast of accepted events.
#pragma once

#include <cjson/cJSON.h>
#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "relay_limits.h"
#include "subscriptions/subscription_filter.h"

struct lws;
struct per_session_data;

// One live subscription. It sits in the manager's list (next) and in its connection's list
// (session_next) at once, newest first in both.
struct subscription {
    char id[SUBSCRIPTION_ID_SIZE];   // the client's id, whole (at most 64 characters)
    struct lws* wsi;                 // the connection its events go to; not owned
    subscription_filter_t* filters;  // 1 to MAX_FILTERS_PER_SUBSCRIPTION, in REQ order; owned
    time_t created_at;
    int events_sent;                 // live deliveries; guarded by subscriptions_lock
    int active;                      // 1 from creation; the broadcast skips 0
    char client_ip[CLIENT_IP_SIZE];  // "" when none was given
    subscription* next;              // guarded by subscriptions_lock
    subscription* session_next;      // guarded by the connection's session_lock
    int64_t created_row_id;          // rowid of its "created" audit row; 0 when none
    // The transactions that hold its "created" row and its latest deliveries (service_pass.h),
    // so that a rolled-back transaction can be taken out of its record.
    uint64_t created_txn;
    uint64_t deliveries_txn;
    int deliveries_in_txn;  // of events_sent, those queued in deliveries_txn
    int filter_count;
    // One summary and one pointer per filter, in chain order, kept inline so that the
    // broadcast rules most filters out without following the chain.
    filter_summary_t filter_summaries[MAX_FILTERS_PER_SUBSCRIPTION];
    const subscription_filter_t* filter_refs[MAX_FILTERS_PER_SUBSCRIPTION];
    // The stored answer still to be sent (stored_stream.h), owned; null once it has ended.
    struct stored_answer* answer;
    subscription* answer_next;  // the connection's answers in REQ order; session_lock
};
using subscription_t = subscription;

struct subscription_manager {
    subscription_t* active_subscriptions;  // newest first; guarded by subscriptions_lock
    pthread_mutex_t subscriptions_lock;
    int total_subscriptions;  // guarded by subscriptions_lock
    int max_subscriptions_per_client;
    int max_total_subscriptions;
    uint64_t total_created;           // guarded by subscriptions_lock
    uint64_t total_events_broadcast;  // guarded by subscriptions_lock
};
using subscription_manager_t = subscription_manager;

extern subscription_manager_t g_subscription_manager;

// Builds a subscription of connection wsi from the filter objects of filters_array (at most
// MAX_FILTERS_PER_SUBSCRIPTION; more give a WARNING line). Null without a line for a null
// argument or exhausted memory; null after an ERROR line when no filter could be built.
// The caller owns the result until it is registered.
subscription_t* create_subscription(const char* sub_id, struct lws* wsi, const cJSON* filters_array,
                                    const char* client_ip);

// Frees a subscription that is in no list, with its filters. Null is allowed.
void free_subscription(subscription_t* sub);

// Registers sub (0; the manager owns it then and records its creation), or refuses it at the
// global limit with an ERROR line (-1; the caller still owns it). -1 for null.
int add_subscription_to_manager(subscription_t* sub);

// Removes and frees the newest subscription with id sub_id of connection wsi (any connection
// when wsi is null), recording its end: 0. -1 with a WARNING line when there is none. sub_id
// may point into the removed record. The caller must have unlinked it from its connection.
int remove_subscription_from_manager(const char* sub_id, struct lws* wsi);

// ---- a connection's subscriptions ----

// True when the connection's list holds a subscription with id sub_id (under its
// session_lock).
bool connection_holds_subscription(per_session_data* pss, const char* sub_id);

// Links a registered subscription into the connection's list, newest first, and counts it
// (under its session_lock).
void link_subscription_to_connection(per_session_data* pss, subscription_t* sub);

// Takes the newest subscription with id sub_id out of the connection's list (under its
// session_lock), ending its stored answer, then has the manager remove it (which records its
// end and frees it). Used by CLOSE and by a REQ that reuses an open id. Returns the manager's
// result.
int close_connection_subscription(const char* sub_id, struct lws* wsi, per_session_data* pss);

// Removes every subscription in a closing connection's list from the manager. Called with the
// connection's session_lock held.
void remove_connection_subscriptions(struct lws* wsi, per_session_data* pss);

// Takes a rolled-back transaction out of the live subscriptions' records: a "created" row it
// held is gone (its rowid may be given to the next row, which the subscription must not update
// when it closes), and its deliveries were dropped, so they no longer count in events_sent.
// Walks the list under subscriptions_lock, which it takes unless this thread holds it already
// (a delivery row that failed inside the broadcast); never takes a session_lock.
void forget_rolled_back_transaction(uint64_t txn);

// Sends ["EVENT", id, event] to every active subscription that matches event as it is stored
// (describe_stored_event) and records each delivery; the event goes out as verified and stored
// (event_text.h), with tags_text the text its tags were stored with (null: printed here from
// the event). Returns the number of deliveries (0 for null).
int broadcast_event_to_subscriptions(const cJSON* event, const char* tags_text = nullptr);

// 1 when the described event matches one of sub's filters.
int subscription_matches_event(const subscription_t* sub, const filter_event_t* view);
