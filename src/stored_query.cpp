// The answer to a client's REQ: refusals first, then registration, then the stored events of
// every filter object, each sent as one EVENT message as its row is stepped.
#include "stored_query.h"

#include <sqlite3.h>

#include <cstring>

#include "database.h"
#include "filter_sql.h"
#include "handles.h"
#include "outbound.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "subscription_manager.h"
#include "websocket_server.h"

namespace {

constexpr const char* CLOSED_TOO_MANY = "error: too many subscriptions";
constexpr const char* CLOSED_LIMIT_REACHED = "error: subscription limit reached";
constexpr const char* CLOSED_ID_TOO_LONG = "error: subscription id too long";

struct session_guard {
    explicit session_guard(per_session_data* pss) : pss_(pss) {
        pthread_mutex_lock(&pss_->session_lock);
    }
    ~session_guard() { pthread_mutex_unlock(&pss_->session_lock); }
    session_guard(const session_guard&) = delete;
    session_guard& operator=(const session_guard&) = delete;

private:
    per_session_data* pss_;
};

void send_closed(struct lws* wsi, const char* sub_id, const char* reason) {
    json_ptr message(cJSON_CreateArray());
    if (!message) return;
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("CLOSED"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(sub_id));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(reason));
    send_relay_message(wsi, message.get());
}

bool connection_holds(per_session_data* pss, const char* sub_id) {
    session_guard lock(pss);
    for (const subscription_t* s = pss->subscriptions; s != nullptr; s = s->session_next) {
        if (std::strcmp(s->id, sub_id) == 0) return true;
    }
    return false;
}

void link_to_connection(per_session_data* pss, subscription_t* sub) {
    session_guard lock(pss);
    sub->session_next = pss->subscriptions;
    pss->subscriptions = sub;
    pss->subscription_count += 1;
}

// Checks, replacement and registration. The registered subscription, or null after the
// refusal has been logged and answered.
subscription_t* open_subscription(const char* sub_id, cJSON* filters, struct lws* wsi,
                                  per_session_data* pss) {
    if (std::strlen(sub_id) >= SUBSCRIPTION_ID_SIZE) {
        log_error("Subscription id too long");
        send_closed(wsi, sub_id, CLOSED_ID_TOO_LONG);
        return nullptr;
    }
    if (pss != nullptr && connection_holds(pss, sub_id)) {
        close_connection_subscription(sub_id, wsi, pss);
    }
    if (pss != nullptr && pss->subscription_count >= MAX_SUBSCRIPTIONS_PER_CLIENT) {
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
    if (add_subscription_to_manager(sub) != 0) {
        log_error("Failed to add subscription to global manager");
        free_subscription(sub);
        send_closed(wsi, sub_id, CLOSED_LIMIT_REACHED);
        return nullptr;
    }
    if (pss != nullptr) link_to_connection(pss, sub);
    return sub;
}

void add_text_column(cJSON* event, const char* name, sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text != nullptr) cJSON_AddStringToObject(event, name, text);
}

// The stored tags value as it parses, whatever JSON it holds; [] for NULL or bad text.
cJSON* parse_tags_column(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    cJSON* tags = text != nullptr ? cJSON_Parse(text) : nullptr;
    return tags != nullptr ? tags : cJSON_CreateArray();
}

int32_t saturate_to_int32(sqlite3_int64 value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The event object of one row: id, pubkey, created_at, kind, content, sig, tags.
cJSON* event_from_row(sqlite3_stmt* stmt) {
    cJSON* event = cJSON_CreateObject();
    if (event == nullptr) return nullptr;
    add_text_column(event, "id", stmt, 0);
    add_text_column(event, "pubkey", stmt, 1);
    cJSON_AddNumberToObject(event, "created_at",
                            static_cast<double>(sqlite3_column_int64(stmt, 2)));
    cJSON_AddNumberToObject(event, "kind", saturate_to_int32(sqlite3_column_int64(stmt, 3)));
    add_text_column(event, "content", stmt, 4);
    add_text_column(event, "sig", stmt, 5);
    cJSON_AddItemToObject(event, "tags", parse_tags_column(stmt, 6));
    return event;
}

void send_stored_event(struct lws* wsi, const char* sub_id, sqlite3_stmt* stmt) {
    json_ptr message(cJSON_CreateArray());
    if (!message) return;
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("EVENT"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(sub_id));
    cJSON* event = event_from_row(stmt);
    if (event == nullptr) return;
    cJSON_AddItemToArray(message.get(), event);
    send_relay_message(wsi, message.get());
}

// Runs the statement of one filter object and sends its rows; the number of rows.
int send_stored_events(const char* sub_id, const cJSON* filter_json, struct lws* wsi) {
    subscription_filter_t* filter = create_subscription_filter(filter_json);
    if (filter == nullptr) return 0;
    stored_query_t query;
    const int built = build_stored_query(filter, nullptr, &query);
    if (built != 0) {
        free_subscription_filter(filter);
        if (query.overflowed) log_error("Subscription query too long (over 1023 characters)");
        return 0;
    }
    log_formatted(log_info, LOG_SQL_LINE_SIZE, "Executing SQL: %s", query.sql);
    sqlite3_stmt* raw = nullptr;
    if (g_db == nullptr || sqlite3_prepare_v2(g_db, query.sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        log_formatted(log_error, LOG_LINE_SIZE, "Failed to prepare subscription query: %s",
                      g_db != nullptr ? sqlite3_errmsg(g_db) : "no database");
        free_subscription_filter(filter);
        return 0;
    }
    stmt_ptr stmt(raw);
    int rows = 0;
    int rc = bind_stored_query(&query, stmt.get());
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            send_stored_event(wsi, sub_id, stmt.get());
            ++rows;
        }
    }
    // A busy or failing database ends the rows too; the client still gets EOSE after them.
    if (rc != SQLITE_DONE) {
        log_formatted(log_error, LOG_LINE_SIZE, "Stored-event query failed: %s",
                      sqlite3_errmsg(g_db));
    }
    // The bound JSON texts belong to query and the tag names to filter: both outlive stmt.
    stmt.reset();
    free_subscription_filter(filter);
    log_formatted(log_info, LOG_COUNT_LINE_SIZE, "Query returned %d rows", rows);
    return rows;
}

}  // namespace

int close_connection_subscription(const char* sub_id, struct lws* wsi, per_session_data* pss) {
    if (pss != nullptr) {
        session_guard lock(pss);
        for (subscription_t** link = &pss->subscriptions; *link != nullptr;
             link = &(*link)->session_next) {
            if (std::strcmp((*link)->id, sub_id) == 0) {
                *link = (*link)->session_next;
                pss->subscription_count -= 1;
                break;
            }
        }
    }
    return remove_subscription_from_manager(sub_id, wsi);
}

int handle_req_message(const char* sub_id, cJSON* filters, struct lws* wsi, per_session_data* pss) {
    log_info("Handling REQ message for persistent subscription");
    if (!cJSON_IsArray(filters)) {
        log_error("REQ filters is not an array");
        return 0;
    }
    if (sub_id == nullptr || open_subscription(sub_id, filters, wsi, pss) == nullptr) return 0;
    int events_sent = 0;
    for (const cJSON* element = filters->child; element != nullptr; element = element->next) {
        if (!cJSON_IsObject(element)) {
            log_warning("Invalid filter object");
            continue;
        }
        events_sent += send_stored_events(sub_id, element, wsi);
    }
    log_formatted(log_info, LOG_COUNT_LINE_SIZE, "Total events sent: %d", events_sent);
    return events_sent;
}
