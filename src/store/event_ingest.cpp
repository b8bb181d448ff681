// Event ingestion: a published event is checked for its members, verified, classified by kind
// and inserted into the events table. A duplicate is accepted but not stored or sent again.
#include "store/event_ingest.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "events/event_members.h"
#include "events/event_rules.h"
#include "events/event_verify.h"
#include "events/json_number.h"
#include "handles.h"
#include "net/replies.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "store/database.h"
#include "store/event_tags.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"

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
// The row of a duplicate's original, read only to tell whether the open transaction wrote it.
constexpr const char* FIND_SEQ_SQL = "SELECT seq FROM events WHERE id = ?";
cached_statement_t g_find_seq = {FIND_SEQ_SQL, nullptr, nullptr};

// The members an event cannot go without, in the order they are asked for, each with the OK
// reason that names it (tags may be left out: they count as []).
struct required_member_t {
    const cJSON* event_members_t::*member;
    const char* reason;
};
constexpr required_member_t REQUIRED_MEMBERS[] = {
    {&event_members_t::id, "invalid: missing id"},
    {&event_members_t::pubkey, "invalid: missing pubkey"},
    {&event_members_t::created_at, "invalid: missing created_at"},
    {&event_members_t::kind, "invalid: missing kind"},
    {&event_members_t::content, "invalid: missing content"},
    {&event_members_t::sig, "invalid: missing sig"},
};

// The events inserted by the pass's open transaction (txn, a mark of service_pass.h): every row
// from first_seq on. A new row is numbered past the largest seq, so every row that was there
// before the transaction began lies below its first insert.
struct open_rows_t {
    uint64_t txn;  // 0, or a transaction that may have ended since
    sqlite3_int64 first_seq;
};
open_rows_t g_open_rows = {0, 0};

void set_ok_message(const char** ok_message, const char* text) {
    if (ok_message != nullptr) *ok_message = text;
}

// The OK reason for the first required member the event lacks; null when it has them all.
const char* missing_member_reason(const event_members_t& m) {
    for (const required_member_t& required : REQUIRED_MEMBERS) {
        if (m.*required.member == nullptr) return required.reason;
    }
    return nullptr;
}

// Remembers where the open transaction's rows begin; nothing outside a pass's transaction.
void note_new_row(sqlite3_int64 seq) {
    const uint64_t txn = pass_message_mark();
    if (txn != 0 && g_open_rows.txn != txn) g_open_rows = {txn, seq};
}

// Where the original of a duplicate stands: committed before (its OK stands), or inserted by
// the open transaction (its OK waits for that commit). Its row is read only when the open
// transaction has inserted events; a row that cannot be read is taken as the transaction's.
// INGEST_REFUSED when the read made SQLite roll the transaction back: the original may be gone.
ingest_result_t classify_duplicate(const char* id) {
    const uint64_t txn = pass_message_mark();
    if (txn == 0 || g_open_rows.txn != txn) return INGEST_DUPLICATE;
    bool found = false;
    sqlite3_int64 seq = 0;
    {
        statement_use stmt(&g_find_seq);
        if (stmt && bind_text(stmt.get(), 1, id) == SQLITE_OK &&
            sqlite3_step(stmt.get()) == SQLITE_ROW) {
            found = true;
            seq = sqlite3_column_int64(stmt.get(), 0);
        }
    }
    if (pass_check_rolled_back()) return INGEST_REFUSED;
    return found && seq < g_open_rows.first_seq ? INGEST_DUPLICATE
                                                : INGEST_DUPLICATE_IN_OPEN_TRANSACTION;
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

// The event rules' checks before the insert, in its transaction (event_rules.h). True when the
// insert goes on; otherwise the transaction of the event's own (own) has ended, *refusal holds
// the OK reason of a rule that refused the event, and a failed read has been settled.
bool rules_allow_insert(const event_members_t& m, event_type_t type, bool own,
                        event_rule_plan_t* plan, const char** refusal) {
    const rule_verdict_t verdict = check_event_rules(m, type, plan, refusal);
    if (verdict == RULE_ACCEPT) return true;
    if (verdict == RULE_REFUSE) {
        log_formatted(log_warning, LOG_LINE_SIZE, "Event refused (%s)", *refusal);
        if (own && run_cached_statement(&g_own_commit) != SQLITE_OK) pass_roll_back();
        return false;
    }
    *refusal = OK_STORE_FAILED;
    if (own) pass_roll_back();
    pass_check_rolled_back();  // a failing read can take the pass's transaction with it
    return false;
}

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
// its event's row cannot stay without it. INGEST_STORED for a new row, a duplicate's class
// (classify_duplicate), or INGEST_REFUSED.
ingest_result_t write_event_rows(const event_members_t& m, event_type_t type, const char* tags_text,
                                 const char** refusal) {
    const bool own = sqlite3_get_autocommit(g_db) != 0;
    if (own && run_cached_statement(&g_own_begin) != SQLITE_OK) {
        log_insert_failure();
        return INGEST_REFUSED;
    }
    event_rule_plan_t plan;
    if (!rules_allow_insert(m, type, own, &plan, refusal)) return INGEST_REFUSED;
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
    const sqlite3_int64 seq = sqlite3_last_insert_rowid(g_db);
    if (outcome == INSERT_NEW &&
        (insert_event_tags(seq, json_number_to_int64(m.created_at), m.tags) != 0 ||
         apply_event_rules(m, type, plan) != 0)) {
        log_insert_failure();
        pass_roll_back();
        return INGEST_REFUSED;
    }
    if (outcome == INSERT_FAILED) {
        // SQLite may have rolled the transaction back by itself; ours, if still open, goes too.
        if (own) pass_roll_back();
        pass_write_failed(PASS_WRITE_EVENT);
        return INGEST_REFUSED;
    }
    if (own && run_cached_statement(&g_own_commit) != SQLITE_OK) {
        log_insert_failure();
        pass_roll_back();
        return INGEST_REFUSED;
    }
    if (outcome == INSERT_DUPLICATE) return classify_duplicate(m.id->valuestring);
    note_new_row(seq);
    log_success("Event stored in database");
    return INGEST_STORED;
}

// The tags text stored for an event into *printed (left null for "[]"). False when memory ran
// out (logged).
bool print_stored_tags(const event_members_t& m, json_text_ptr* printed) {
    if (!cJSON_IsArray(m.tags)) return true;
    printed->reset(cJSON_Print(m.tags));
    if (*printed != nullptr) return true;
    log_error("Failed to serialize tags to JSON");
    return false;
}

ingest_result_t insert_event(const event_members_t& m, event_type_t type,
                             json_text_ptr* stored_tags, const char** refusal) {
    // The tags text is printed before the statement exists so that it outlives it.
    json_text_ptr printed_tags;
    if (!print_stored_tags(m, &printed_tags)) return INGEST_REFUSED;
    const char* tags_text = printed_tags ? printed_tags.get() : "[]";
    pass_write_begin(PASS_WRITE_EVENT);
    const ingest_result_t result = write_event_rows(m, type, tags_text, refusal);
    if (result == INGEST_STORED && stored_tags != nullptr) {
        *stored_tags = printed_tags ? std::move(printed_tags) : json_text_ptr(nullptr);
    }
    return result;
}

// An event that the rules send live only: accepted as it is, nothing written.
ingest_result_t accept_live_only(const event_members_t& m, json_text_ptr* stored_tags) {
    json_text_ptr printed_tags;
    if (!print_stored_tags(m, &printed_tags)) return INGEST_REFUSED;
    if (stored_tags != nullptr) *stored_tags = std::move(printed_tags);
    log_info("Ephemeral event accepted, not stored");
    return INGEST_LIVE_ONLY;
}

}  // namespace

ingest_result_t handle_event_message(cJSON* event, const char** ok_message,
                                     json_text_ptr* stored_tags, const event_check_t* checked) {
    log_info("Handling EVENT message");
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id) || id->valuestring == nullptr) {
        log_error("Invalid event - no ID");
        set_ok_message(ok_message, OK_STORE_FAILED);
        return INGEST_REFUSED;
    }
    const ingest_result_t result = store_event(event, ok_message, stored_tags, checked);
    if (result == INGEST_STORED) log_success("Event stored successfully");
    return result;
}

event_check_t check_event_for_ingest(cJSON* event) {
    const char* reason = missing_member_reason(find_event_members(event));
    if (reason != nullptr) return {reason, true, false};
    if (verify_event(event, &reason) != 0) return {reason, false, false};
    return {nullptr, false, false};
}

ingest_result_t store_event(cJSON* event, const char** ok_message, json_text_ptr* stored_tags,
                            const event_check_t* checked) {
    set_ok_message(ok_message, OK_STORE_FAILED);
    if (g_db == nullptr || event == nullptr) return INGEST_REFUSED;
    // Refusals of the event itself: the client's fault, so an "invalid:" reason.
    const event_check_t check = checked != nullptr ? *checked : check_event_for_ingest(event);
    if (check.reason != nullptr) {
        log_formatted(log_error, LOG_LINE_SIZE,
                      check.missing_member || check.refused_early
                          ? "Event refused (%s)"
                          : "Event verification failed (%s)",
                      check.reason);
        set_ok_message(ok_message, check.reason);
        return INGEST_REFUSED;
    }
    const event_members_t m = find_event_members(event);
    const char* reason = event_rule_refusal(m);
    if (reason != nullptr) {
        log_formatted(log_error, LOG_LINE_SIZE, "Event refused (%s)", reason);
        set_ok_message(ok_message, reason);
        return INGEST_REFUSED;
    }
    const event_type_t type = classify_event_kind(json_number_to_int32(m.kind));
    if (event_rule_live_only(type)) {
        const ingest_result_t live = accept_live_only(m, stored_tags);
        if (live == INGEST_LIVE_ONLY) set_ok_message(ok_message, OK_STORED);
        return live;
    }
    const char* refusal = nullptr;
    const ingest_result_t result = insert_event(m, type, stored_tags, &refusal);
    if (result == INGEST_REFUSED && refusal != nullptr) set_ok_message(ok_message, refusal);
    if (result != INGEST_REFUSED)
        set_ok_message(ok_message, result == INGEST_STORED ? OK_STORED : OK_DUPLICATE);
    return result;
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
