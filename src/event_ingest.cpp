// Event ingestion: a published event is checked for its members, verified, classified by kind
// and inserted into the events table. A duplicate counts as stored.
#include "event_ingest.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "database.h"
#include "event_members.h"
#include "event_tags.h"
#include "event_verify.h"
#include "handles.h"
#include "json_number.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "replies.h"
#include "service_pass.h"
#include "statement_cache.h"

namespace {

constexpr const char* OK_STORED = "";

constexpr const char* INSERT_EVENT_SQL =
    "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
cached_statement_t g_insert_event = {INSERT_EVENT_SQL, nullptr, nullptr};
// Outside a pass an event's rows are written in a transaction of their own.
cached_statement_t g_own_begin = {"SAVEPOINT event_rows", nullptr, nullptr};
cached_statement_t g_own_commit = {"RELEASE event_rows", nullptr, nullptr};
// The one uniqueness a duplicate event breaks; other constraints refuse the event.
constexpr const char* DUPLICATE_ID_MESSAGE = "UNIQUE constraint failed: events.id";

void set_ok_message(const char** ok_message, const char* text) {
    if (ok_message != nullptr) *ok_message = text;
}

bool has_required_members(const event_members_t& m) {
    return m.id != nullptr && m.pubkey != nullptr && m.created_at != nullptr && m.kind != nullptr &&
           m.content != nullptr && m.sig != nullptr;
}

// Binds the eight columns. The texts stay in the event tree and tags_text outlives the
// statement, so nothing is copied.
int bind_event(sqlite3_stmt* stmt, const event_members_t& m, const char* event_type,
               const char* tags_text) {
    int rc = bind_text(stmt, 1, m.id->valuestring);
    if (rc == SQLITE_OK) rc = bind_text(stmt, 2, m.pubkey->valuestring);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, json_number_to_int64(m.created_at));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 4, json_number_to_int32(m.kind));
    if (rc == SQLITE_OK) rc = bind_text(stmt, 5, event_type);
    if (rc == SQLITE_OK) rc = bind_text(stmt, 6, m.content->valuestring);
    if (rc == SQLITE_OK) rc = bind_text(stmt, 7, m.sig->valuestring);
    if (rc == SQLITE_OK) rc = bind_text(stmt, 8, tags_text);
    return rc;
}

void log_insert_failure() {
    log_formatted(log_error, LOG_LINE_SIZE, "Failed to insert event: %s", sqlite3_errmsg(g_db));
}

// True when the failed insert broke the uniqueness of events.id: the event is already stored.
bool is_duplicate_id() {
    const int code = sqlite3_extended_errcode(g_db);
    return (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) &&
           std::strcmp(sqlite3_errmsg(g_db), DUPLICATE_ID_MESSAGE) == 0;
}

enum insert_outcome_t { INSERT_NEW, INSERT_DUPLICATE, INSERT_FAILED };

// Steps the insert once: a new row, a duplicate id (the event is already there), or a failure,
// which has its ERROR line.
insert_outcome_t run_insert(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) == SQLITE_DONE) return INSERT_NEW;
    if (is_duplicate_id()) {
        log_warning("Event already exists in database");
        return INSERT_DUPLICATE;
    }
    log_insert_failure();
    return INSERT_FAILED;
}

// Writes the event's row and its tag rows as one: in the pass's open transaction, or outside a
// pass in one of their own. A tag row that fails takes the whole transaction back with it, since
// its event's row cannot stay without it. 0 for a new row or a duplicate, -1 otherwise.
int write_event_rows(const event_members_t& m, event_type_t type, const char* tags_text) {
    const bool own = sqlite3_get_autocommit(g_db) != 0;
    if (own && run_cached_statement(&g_own_begin) != SQLITE_OK) {
        log_insert_failure();
        return -1;
    }
    insert_outcome_t outcome = INSERT_FAILED;
    {
        statement_use stmt(&g_insert_event);
        if (!stmt) {
            log_error("Failed to prepare event insert statement");
        } else if (bind_event(stmt.get(), m, event_type_to_string(type), tags_text) != SQLITE_OK) {
            log_insert_failure();
        } else {
            outcome = run_insert(stmt.get());
        }
    }
    if (outcome == INSERT_NEW &&
        insert_event_tags(sqlite3_last_insert_rowid(g_db), json_number_to_int64(m.created_at),
                          m.tags) != 0) {
        log_insert_failure();
        pass_roll_back();
        return -1;
    }
    if (outcome == INSERT_FAILED) {
        // SQLite may have rolled the transaction back by itself; ours, if still open, goes too.
        if (own) pass_roll_back();
        pass_write_failed(PASS_WRITE_EVENT);
        return -1;
    }
    if (own && run_cached_statement(&g_own_commit) != SQLITE_OK) {
        log_insert_failure();
        pass_roll_back();
        return -1;
    }
    if (outcome == INSERT_NEW) log_success("Event stored in database");
    return 0;
}

int insert_event(const event_members_t& m, event_type_t type, json_text_ptr* stored_tags) {
    // The tags text is printed before the statement exists so that it outlives it.
    json_text_ptr printed_tags;
    const char* tags_text = "[]";
    if (cJSON_IsArray(m.tags)) {
        printed_tags.reset(cJSON_Print(m.tags));
        if (printed_tags == nullptr) {
            log_error("Failed to serialize tags to JSON");
            return -1;
        }
        tags_text = printed_tags.get();
    }
    pass_write_begin(PASS_WRITE_EVENT);
    if (write_event_rows(m, type, tags_text) != 0) return -1;
    if (stored_tags != nullptr) {
        *stored_tags = printed_tags ? std::move(printed_tags) : json_text_ptr(nullptr);
    }
    return 0;
}

}  // namespace

int handle_event_message(cJSON* event, const char** ok_message, json_text_ptr* stored_tags) {
    log_info("Handling EVENT message");
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id) || id->valuestring == nullptr) {
        log_error("Invalid event - no ID");
        set_ok_message(ok_message, OK_STORE_FAILED);
        return -1;
    }
    if (store_event(event, ok_message, stored_tags) != 0) return -1;
    log_success("Event stored successfully");
    return 0;
}

int store_event(cJSON* event, const char** ok_message, json_text_ptr* stored_tags) {
    set_ok_message(ok_message, OK_STORE_FAILED);
    if (g_db == nullptr || event == nullptr) return -1;
    const event_members_t m = find_event_members(event);
    if (!has_required_members(m)) {
        log_error("Invalid event - missing required fields");
        return -1;
    }
    const char* reason = nullptr;
    if (verify_event(event, &reason) != 0) {
        log_formatted(log_error, LOG_LINE_SIZE, "Event verification failed (%s)", reason);
        set_ok_message(ok_message, reason);
        return -1;
    }
    const event_type_t type = classify_event_kind(json_number_to_int32(m.kind));
    if (insert_event(m, type, stored_tags) != 0) return -1;
    set_ok_message(ok_message, OK_STORED);
    return 0;
}

event_type_t classify_event_kind(int32_t kind) {
    if ((kind >= 1000 && kind <= 9999) || (kind >= 4 && kind <= 44) || kind == 1 || kind == 2)
        return EVENT_TYPE_REGULAR;
    if (kind == 0 || kind == 3 || (kind >= 10000 && kind <= 19999)) return EVENT_TYPE_REPLACEABLE;
    if (kind >= 20000 && kind <= 29999) return EVENT_TYPE_EPHEMERAL;
    if (kind >= 30000 && kind <= 39999) return EVENT_TYPE_ADDRESSABLE;
    return EVENT_TYPE_UNKNOWN;
}

const char* event_type_to_string(event_type_t type) {
    switch (type) {
        case EVENT_TYPE_REGULAR:
            return "regular";
        case EVENT_TYPE_REPLACEABLE:
            return "replaceable";
        case EVENT_TYPE_EPHEMERAL:
            return "ephemeral";
        case EVENT_TYPE_ADDRESSABLE:
            return "addressable";
        case EVENT_TYPE_UNKNOWN:
            return "unknown";
    }
    return "unknown";
}
