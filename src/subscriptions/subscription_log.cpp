// The subscription activity log. Every statement is prepared once (statement_cache.h) and
// written in the service pass's transaction (service_pass.h); failures are ignored, since the
// audit must never change what the manager does.
#include "subscriptions/subscription_log.h"

#include <sqlite3.h>

#include "store/database.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"
#include "subscriptions/subscription_manager.h"

namespace {

// Names neither events_sent nor ended_at, so both take the table's defaults; a row counts as open
// while its ended_at is NULL.
constexpr const char* INSERT_CREATED_SQL =
    "INSERT INTO subscription_events (subscription_id, client_ip, event_type, filter_json) "
    "VALUES (?, ?, 'created', ?)";
constexpr const char* INSERT_CLOSED_SQL =
    "INSERT INTO subscription_events (subscription_id, client_ip, event_type) "
    "VALUES (?, ?, 'closed')";
// By the subscription's own row: ids are chosen by clients and repeat across connections and
// over time.
constexpr const char* UPDATE_ENDED_SQL =
    "UPDATE subscription_events SET ended_at = strftime('%s', 'now') "
    "WHERE rowid = ? AND event_type = 'created' AND ended_at IS NULL";
// Does not test ended_at, because removal sets the end time first and writes the final count
// afterwards.
constexpr const char* UPDATE_EVENTS_SENT_SQL =
    "UPDATE subscription_events SET events_sent = ? WHERE rowid = ? AND event_type = 'created'";
constexpr const char* CLOSE_LEFT_OPEN_SQL =
    "UPDATE subscription_events SET ended_at = strftime('%s', 'now') "
    "WHERE event_type = 'created' AND ended_at IS NULL";
constexpr const char* INSERT_BROADCAST_SQL =
    "INSERT INTO event_broadcasts (event_id, subscription_id, client_ip) VALUES (?, ?, ?)";

cached_statement_t g_insert_created = {INSERT_CREATED_SQL, nullptr, nullptr};
cached_statement_t g_insert_closed = {INSERT_CLOSED_SQL, nullptr, nullptr};
cached_statement_t g_update_ended = {UPDATE_ENDED_SQL, nullptr, nullptr};
cached_statement_t g_update_events_sent = {UPDATE_EVENTS_SENT_SQL, nullptr, nullptr};
cached_statement_t g_insert_broadcast = {INSERT_BROADCAST_SQL, nullptr, nullptr};

// Steps a write once, inside the pass's transaction.
int step_write(const statement_use& stmt) {
    pass_write_begin(PASS_WRITE_AUDIT);
    const int rc = sqlite3_step(stmt.get());
    // None of these statements returns rows, so SQLITE_DONE is the only success. A failure is
    // reported to the pass, and if that rolls the transaction back, forget_rolled_back_transaction
    // corrects the subscriptions' records.
    if (rc != SQLITE_DONE) pass_write_failed(PASS_WRITE_AUDIT);
    return rc;
}

// Adds a deep copy because the object takes ownership of what it is given, while the filter keeps
// its own array. A null array leaves the member out.
void add_copy(cJSON* object, const char* name, const cJSON* array) {
    if (array != nullptr) cJSON_AddItemToObject(object, name, cJSON_Duplicate(array, 1));
}

// A since or until of 0 or less sets no bound, so it is left out of the text.
void add_positive(cJSON* object, const char* name, double value) {
    if (value > 0) cJSON_AddNumberToObject(object, name, value);
}

// One filter as the relay understood it: the known members in lower case, then the tag
// members in their stored order.
cJSON* filter_object(const subscription_filter_t* filter) {
    cJSON* object = cJSON_CreateObject();
    if (object == nullptr) return nullptr;
    add_copy(object, "kinds", filter->kinds);
    add_copy(object, "authors", filter->authors);
    add_copy(object, "ids", filter->ids);
    add_positive(object, "since", static_cast<double>(filter->since));
    add_positive(object, "until", static_cast<double>(filter->until));
    add_positive(object, "limit", filter->limit);
    if (filter->tag_filters != nullptr) {
        for (const cJSON* m = filter->tag_filters->child; m != nullptr; m = m->next) {
            add_copy(object, m->string, m);
        }
    }
    return object;
}

}  // namespace

json_text_ptr subscription_filter_text(const subscription_t* sub) {
    json_ptr array(cJSON_CreateArray());
    if (!array) return nullptr;
    for (const subscription_filter_t* f = sub->filters; f != nullptr; f = f->next) {
        cJSON* object = filter_object(f);
        // The filters converted so far are freed with the array, so a partial list is never
        // logged.
        if (object == nullptr) return nullptr;
        cJSON_AddItemToArray(array.get(), object);
    }
    return json_text_ptr(cJSON_Print(array.get()));
}

void log_subscription_created(subscription_t* sub) {
    if (g_db == nullptr || sub == nullptr) return;
    // Cleared first, so that every early return or failed insert leaves 0, which the later updates
    // take as no row.
    sub->created_row_id = 0;
    // Declared before stmt, so the text outlives the statement it is bound to.
    json_text_ptr text = subscription_filter_text(sub);
    statement_use stmt(&g_insert_created);
    if (!stmt) return;
    bind_text(stmt.get(), 1, sub->id);
    bind_text(stmt.get(), 2, sub->client_ip);
    bind_text(stmt.get(), 3, text ? text.get() : "[]");
    if (step_write(stmt) == SQLITE_DONE) {
        // Read only after a successful insert and before any other one: the connection keeps the
        // rowid of its latest insert, which could otherwise belong to another row.
        sub->created_row_id = sqlite3_last_insert_rowid(g_db);
        sub->created_txn = pass_message_mark();
    }
}

// The two writes are independent: if the "closed" row cannot be inserted, the "created" row is
// still given its end time.
void log_subscription_closed(const char* sub_id, const char* client_ip, int64_t created_row_id) {
    if (sub_id == nullptr || g_db == nullptr) return;
    if (statement_use stmt(&g_insert_closed); stmt) {
        bind_text(stmt.get(), 1, sub_id);
        bind_text(stmt.get(), 2, client_ip != nullptr ? client_ip : "unknown");
        step_write(stmt);
    }
    if (created_row_id <= 0) return;
    if (statement_use stmt(&g_update_ended); stmt) {
        sqlite3_bind_int64(stmt.get(), 1, created_row_id);
        step_write(stmt);
    }
}

// Writes the running total, not an increment, so repeating the call with the same count changes
// nothing.
void update_subscription_events_sent(int64_t created_row_id, int events_sent) {
    if (g_db == nullptr || created_row_id <= 0) return;
    if (statement_use stmt(&g_update_events_sent); stmt) {
        sqlite3_bind_int(stmt.get(), 1, events_sent);
        sqlite3_bind_int64(stmt.get(), 2, created_row_id);
        step_write(stmt);
    }
}

int close_subscriptions_left_open(void) {
    if (g_db == nullptr) return -1;
    sqlite3_stmt* raw = nullptr;
    // Prepared here and not cached, since it runs once at start-up.
    if (sqlite3_prepare_v2(g_db, CLOSE_LEFT_OPEN_SQL, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return -1;
    }
    stmt_ptr stmt(raw);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return -1;
    // Gives 0 when no row was open, which stays distinct from the -1 of a failure.
    return sqlite3_changes(g_db);
}

void log_event_broadcast(const char* event_id, const char* sub_id, const char* client_ip) {
    if (g_db == nullptr || event_id == nullptr || sub_id == nullptr || client_ip == nullptr) return;
    if (statement_use stmt(&g_insert_broadcast); stmt) {
        bind_text(stmt.get(), 1, event_id);
        bind_text(stmt.get(), 2, sub_id);
        bind_text(stmt.get(), 3, client_ip);
        step_write(stmt);
    }
}

void log_live_delivery(subscription_t* sub, const char* event_id) {
    if (sub == nullptr) return;
    const uint64_t txn = pass_message_mark();
    // The per-transaction count restarts when the mark changes. With 3 deliveries in one
    // transaction and 2 in the next, events_sent is 5 and deliveries_in_txn is 2, so rolling back
    // the second leaves 3.
    if (sub->deliveries_txn != txn) {
        sub->deliveries_txn = txn;
        sub->deliveries_in_txn = 0;
    }
    // Both counts rise before the row is written: if that write fails and rolls the transaction
    // back, the forgetting subtracts this delivery too. Counted afterwards, it would stay in
    // events_sent although it was dropped.
    sub->deliveries_in_txn += 1;
    sub->events_sent += 1;
    if (event_id != nullptr) log_event_broadcast(event_id, sub->id, sub->client_ip);
}
