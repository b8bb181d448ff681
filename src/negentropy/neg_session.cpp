// Negentropy sessions: the records of a NEG-OPEN's filter are read once, through the stored
// query's SQL and under its work budget, and kept per connection for the NEG-MSGs that follow.
// Sessions live on the service thread only (no lock), on their connection's list and on one list
// of all sessions, least recently active first, that the idle time-out reads from its head.
#include "negentropy/neg_session.h"

#include <libwebsockets.h>
#include <sqlite3.h>
#include <utils.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "access/auth_settings.h"
#include "access/connection_auth.h"
#include "access/restricted_reads.h"
#include "fixed_text.h"
#include "handles.h"
#include "negentropy/negentropy.h"
#include "net/outbound.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "store/database.h"
#include "store/filter_sql.h"
#include "store/service_pass.h"
#include "subscriptions/stored_query.h"
#include "subscriptions/stored_stream.h"
#include "subscriptions/subscription_filter.h"
#include "subscriptions/subscription_manager.h"

struct neg_session {
    char id[SUBSCRIPTION_ID_SIZE];
    per_session_data* pss;
    std::vector<neg_record_t> records;
    int64_t last_active_ms;  // steady clock
    neg_session* conn_next;  // the connection's sessions
    neg_session* idle_prev;  // all sessions, least recently active first
    neg_session* idle_next;
};

namespace {

constexpr const char* NEG_ERR_TOO_MANY_SESSIONS = "blocked: too many open negentropy sessions";
constexpr const char* NEG_ERR_BUSY =
    "blocked: the relay holds too many negentropy records now; try again later";
constexpr const char* NEG_ERR_NOT_HEX = "invalid: the message is not hex";
constexpr const char* NEG_ERR_FILTER = "invalid: the filter is not an object";
constexpr const char* NEG_ERR_FAILED = "error: could not read the stored events";
// Only the columns the records need: SQLite flattens the filter's statement into this one, so
// the events' content and tags are not read.
constexpr const char* RECORDS_SQL_FORMAT = "SELECT created_at, id FROM (%s)";

// Wakes the service loop at the idle deadline of the least recently active session (the loop
// otherwise sleeps until a socket stirs).
lws_sorted_usec_list_t g_idle_timer;
bool g_idle_timer_set = false;

neg_session* g_idle_head = nullptr;
neg_session* g_idle_tail = nullptr;
size_t g_sessions = 0;
size_t g_records_held = 0;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void idle_unlink(neg_session* s) {
    (s->idle_prev != nullptr ? s->idle_prev->idle_next : g_idle_head) = s->idle_next;
    (s->idle_next != nullptr ? s->idle_next->idle_prev : g_idle_tail) = s->idle_prev;
    s->idle_prev = s->idle_next = nullptr;
}

void idle_append(neg_session* s) {
    s->idle_prev = g_idle_tail;
    s->idle_next = nullptr;
    (g_idle_tail != nullptr ? g_idle_tail->idle_next : g_idle_head) = s;
    g_idle_tail = s;
}

void on_idle_timer(lws_sorted_usec_list_t*) {
    g_idle_timer_set = false;
    close_idle_neg_sessions();
}

// Sets the timer for the head's deadline unless one is set: a deadline only moves later as
// sessions are touched, so a timer that fires early finds nothing and sets the next one.
void arm_idle_timer() {
    if (g_idle_timer_set || g_idle_head == nullptr || ws_context == nullptr) return;
    const int64_t deadline =
        g_idle_head->last_active_ms + int64_t{g_limits.neg_idle_timeout_seconds} * 1000;
    const int64_t wait_ms = std::max<int64_t>(deadline - now_ms(), 0) + 1;
    lws_sul_schedule(ws_context, 0, &g_idle_timer, on_idle_timer,
                     static_cast<lws_usec_t>(wait_ms) * 1000);
    g_idle_timer_set = true;
}

// The session is active now: it goes to the end of the idle list.
void touch(neg_session* s) {
    s->last_active_ms = now_ms();
    idle_unlink(s);
    idle_append(s);
    arm_idle_timer();
}

neg_session* find_session(per_session_data* pss, const char* id) {
    if (pss == nullptr) return nullptr;
    for (neg_session* s = pss->neg_sessions; s != nullptr; s = s->conn_next) {
        if (std::strcmp(s->id, id) == 0) return s;
    }
    return nullptr;
}

// Takes the session off its connection's list and the idle list, and frees it.
void free_session(neg_session* s) {
    per_session_data* pss = s->pss;
    for (neg_session** at = &pss->neg_sessions; *at != nullptr; at = &(*at)->conn_next) {
        if (*at != s) continue;
        *at = s->conn_next;
        break;
    }
    pss->neg_session_count -= 1;
    idle_unlink(s);
    g_sessions -= 1;
    g_records_held -= s->records.size();
    delete s;
    if (g_sessions == 0 && g_idle_timer_set) {
        lws_sul_cancel(&g_idle_timer);
        g_idle_timer_set = false;
    }
}

void send_neg(struct lws* wsi, const char* type, const char* id, const char* text) {
    json_ptr message(cJSON_CreateArray());
    if (!message) return;
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(type));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(id));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(text));
    send_relay_message(wsi, message.get());
}

void send_neg_err(struct lws* wsi, const char* id, const char* reason) {
    log_formatted(log_info, LOG_LINE_SIZE, "Negentropy session '%.64s' refused or ended: %s", id,
                  reason);
    send_neg(wsi, "NEG-ERR", id, reason);
}

// ["NEG-MSG", id, hex of reply]. False when memory ran out.
bool send_neg_msg(struct lws* wsi, const char* id, const std::string& reply) {
    malloc_ptr hex(static_cast<char*>(std::malloc(2 * reply.size() + 1)));
    if (!hex) return false;
    nostr_bytes_to_hex(reinterpret_cast<const unsigned char*>(reply.data()), reply.size(),
                       hex.get());
    send_neg(wsi, "NEG-MSG", id, hex.get());
    return true;
}

// The bytes of a hex string; false for an odd length or a non-hex digit.
bool decode_hex(const cJSON* item, std::string* out) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    const size_t length = std::strlen(item->valuestring);
    if (length % 2 != 0) return false;
    out->resize(length / 2);
    return nostr_hex_to_bytes(item->valuestring, reinterpret_cast<unsigned char*>(out->data()),
                              out->size()) == 0;
}

// Each reply's binary frame, so that its NEG-MSG stays within the message size limit.
size_t frame_size_limit() {
    const size_t room = g_limits.message_size > 2 * NEG_MIN_FRAME_SIZE + NEG_MESSAGE_OVERHEAD_BYTES
                            ? g_limits.message_size - NEG_MESSAGE_OVERHEAD_BYTES
                            : 2 * NEG_MIN_FRAME_SIZE;
    return room / 2;
}

enum load_result_t { LOAD_DONE, LOAD_TOO_MANY, LOAD_OVER_BUDGET, LOAD_FAILED };

struct record_reader_t {
    std::vector<neg_record_t>* records;
    size_t max;
    bool too_many;
};

// One row (created_at, id) as a record. An event with a negative created_at has no place in the
// protocol's unsigned timestamps, and is left out of every session.
bool take_record(sqlite3_stmt* stmt, void* arg) {
    auto* reader = static_cast<record_reader_t*>(arg);
    const int64_t created_at = sqlite3_column_int64(stmt, 0);
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (created_at < 0 || id == nullptr || sqlite3_column_bytes(stmt, 1) != 64) return true;
    neg_record_t record;
    record.created_at = static_cast<uint64_t>(created_at);
    if (nostr_hex_to_bytes(id, record.id.data(), record.id.size()) != 0) return true;
    if (reader->records->size() >= reader->max) {
        reader->too_many = true;
        return false;
    }
    reader->records->push_back(record);
    return true;
}

// Prepares the records' statement over filter's stored query, which it binds texts of. With
// restricted reads on, it leaves out the restricted events that reader_pubkeys (the reader's
// JSON list, or null) may not see, as a stored answer does.
stmt_ptr prepare_records(const subscription_filter_t* filter, stored_query_t* query,
                         const char* reader_pubkeys) {
    stored_page_t page{};
    page.unlimited = 1;
    page.restricted = g_auth_settings.restricted_reads ? 1 : 0;
    page.reader_pubkeys = reader_pubkeys;
    page.tag_driver = choose_tag_driver(filter);
    if (build_stored_query(filter, &page, query) != 0) return nullptr;
    char sql[MAX_QUERY_TEXT_SIZE + 64];
    std::snprintf(sql, sizeof sql, RECORDS_SQL_FORMAT, query->sql);
    log_formatted(log_info, LOG_SQL_LINE_SIZE, "Executing SQL: %s", sql);
    sqlite3_stmt* raw = nullptr;
    if (g_db == nullptr || sqlite3_prepare_v2(g_db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        log_formatted(log_error, LOG_LINE_SIZE, "Failed to prepare negentropy query: %s",
                      g_db != nullptr ? sqlite3_errmsg(g_db) : "no database");
        return nullptr;
    }
    stmt_ptr stmt(raw);
    if (bind_stored_query(query, stmt.get()) != SQLITE_OK) return nullptr;
    return stmt;
}

// The sorted records of the stored events that the filter object matches (its limit ignored, as
// a COUNT's is) and that viewer (the opening connection) may see, at most max of them.
load_result_t load_records(const cJSON* filter_json, const per_session_data* viewer, size_t max,
                           std::vector<neg_record_t>* out) {
    std::unique_ptr<subscription_filter_t, free_with<free_subscription_filter>> filter(
        create_subscription_filter(filter_json));
    if (!filter) return LOAD_FAILED;
    // As for a stored answer: no event whose commit could still fail may be offered.
    pass_commit_events();
    json_text_ptr reader_pubkeys(
        g_auth_settings.restricted_reads ? restricted_reader_pubkeys(viewer) : nullptr);
    stored_query_t query{};
    stmt_ptr stmt = prepare_records(filter.get(), &query, reader_pubkeys.get());
    if (!stmt) return LOAD_FAILED;
    record_reader_t reader = {out, max, false};
    const count_result_t read = step_within_page_budget(stmt.get(), take_record, &reader);
    stmt.reset();
    pass_check_rolled_back();
    if (read == COUNT_OVER_BUDGET) return LOAD_OVER_BUDGET;
    if (reader.too_many) return LOAD_TOO_MANY;
    neg_sort_records(out);
    out->shrink_to_fit();  // growth by doubling left up to twice the records' memory
    return LOAD_DONE;
}

// NEG-ERR for a load that did not give records; true when sent.
bool refuse_load(struct lws* wsi, const char* id, load_result_t result, size_t max) {
    if (result == LOAD_DONE) return false;
    if (result == LOAD_TOO_MANY) {
        char reason[LOG_LINE_SIZE];
        std::snprintf(reason, sizeof reason,
                      "blocked: more than %zu matching events; narrow the filter (since, until)",
                      max);
        send_neg_err(wsi, id, reason);
    } else {
        send_neg_err(wsi, id, result == LOAD_OVER_BUDGET ? CLOSED_OVER_BUDGET : NEG_ERR_FAILED);
    }
    return true;
}

// The refusals of a NEG-OPEN before anything is read; true after its NEG-ERR.
bool refuse_open(struct lws* wsi, per_session_data* pss, const char* id, const cJSON* filter) {
    json_ptr filters(cJSON_CreateArray());
    if (filters && cJSON_IsObject(filter)) {
        cJSON_AddItemToArray(filters.get(), cJSON_Duplicate(filter, 1));
    }
    const char* refusal = filters ? stored_query_refusal(id, filters.get()) : NEG_ERR_FAILED;
    if (refusal != nullptr) {
        send_neg_err(wsi, id, refusal);
        return true;
    }
    if (!cJSON_IsObject(filter)) {
        send_neg_err(wsi, id, NEG_ERR_FILTER);
        return true;
    }
    // As a REQ's: a filter of restricted kinds alone waits for AUTH.
    const char* restricted = restricted_query_refusal(filters.get(), pss);
    if (restricted != nullptr) {
        send_auth_challenge(wsi, pss);
        send_neg_err(wsi, id, restricted);
        return true;
    }
    if (pss != nullptr &&
        pss->neg_session_count >= g_subscription_manager.max_subscriptions_per_client) {
        send_neg_err(wsi, id, NEG_ERR_TOO_MANY_SESSIONS);
        return true;
    }
    return false;
}

// Keeps a session for id on pss with its records (moved in). False when memory ran out.
bool keep_session(per_session_data* pss, const char* id, std::vector<neg_record_t>* records) {
    auto* s = new (std::nothrow) neg_session{};
    if (s == nullptr) return false;
    copy_truncated(s->id, sizeof s->id, id);
    s->pss = pss;
    s->records = std::move(*records);
    s->conn_next = pss->neg_sessions;
    pss->neg_sessions = s;
    pss->neg_session_count += 1;
    g_sessions += 1;
    g_records_held += s->records.size();
    s->last_active_ms = now_ms();
    idle_append(s);
    arm_idle_timer();
    return true;
}

// Answers one message over records; false after the NEG-ERR of a malformed one. *other_version
// tells that the message asked for another protocol version (answered with our version byte).
bool answer_message(struct lws* wsi, const char* id, const std::vector<neg_record_t>& records,
                    const std::string& bytes, bool* other_version) {
    std::string reply;
    std::string error;
    const int rc = neg_respond(records, bytes, frame_size_limit(), &reply, &error);
    if (rc < 0) {
        const std::string reason = "invalid: " + error;
        send_neg_err(wsi, id, reason.c_str());
        return false;
    }
    *other_version = rc == 1;
    if (!send_neg_msg(wsi, id, reply)) {
        send_neg_err(wsi, id, NEG_ERR_FAILED);
        return false;
    }
    return true;
}

const char* string_item(const cJSON* message, int index) {
    const cJSON* item = cJSON_GetArrayItem(message, index);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

}  // namespace

void handle_neg_open(struct lws* wsi, per_session_data* pss, const cJSON* message) {
    const char* id = string_item(message, 1);
    if (id == nullptr) return;
    if (neg_session* open = find_session(pss, id)) free_session(open);
    const cJSON* filter = cJSON_GetArrayItem(message, 2);
    if (refuse_open(wsi, pss, id, filter)) return;
    std::string bytes;
    if (!decode_hex(cJSON_GetArrayItem(message, 3), &bytes)) {
        send_neg_err(wsi, id, NEG_ERR_NOT_HEX);
        return;
    }
    bool other_version = false;
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) != NEG_PROTOCOL_VERSION) {
        // Answered from its first byte alone: nothing needs loading.
        answer_message(wsi, id, {}, bytes, &other_version);
        return;
    }
    const size_t max = g_limits.neg_max_records;
    std::vector<neg_record_t> records;
    if (refuse_load(wsi, id, load_records(filter, pss, max, &records), max)) return;
    if (g_records_held + records.size() > g_limits.neg_max_total_records) {
        send_neg_err(wsi, id, NEG_ERR_BUSY);
        return;
    }
    if (!answer_message(wsi, id, records, bytes, &other_version) || other_version) return;
    const size_t count = records.size();
    if (pss != nullptr && !keep_session(pss, id, &records)) {
        log_error("Failed to keep a negentropy session");
        send_neg_err(wsi, id, NEG_ERR_FAILED);
        return;
    }
    log_formatted(log_info, LOG_LINE_SIZE, "Opened negentropy session '%.64s' over %zu records", id,
                  count);
}

void handle_neg_msg(struct lws* wsi, per_session_data* pss, const cJSON* message) {
    const char* id = string_item(message, 1);
    if (id == nullptr) return;
    neg_session* s = find_session(pss, id);
    if (s == nullptr) {
        send_neg_err(wsi, id, NEG_ERR_NO_SESSION);
        return;
    }
    std::string bytes;
    bool other_version = false;
    if (!decode_hex(cJSON_GetArrayItem(message, 2), &bytes)) {
        send_neg_err(wsi, id, NEG_ERR_NOT_HEX);
        free_session(s);
        return;
    }
    if (!answer_message(wsi, id, s->records, bytes, &other_version)) {
        free_session(s);
        return;
    }
    touch(s);
}

void handle_neg_close(per_session_data* pss, const cJSON* message) {
    const char* id = string_item(message, 1);
    if (id == nullptr) return;
    if (neg_session* s = find_session(pss, id)) free_session(s);
}

void end_neg_sessions(per_session_data* pss) {
    if (pss == nullptr) return;
    while (pss->neg_sessions != nullptr) free_session(pss->neg_sessions);
}

void close_idle_neg_sessions(void) {
    if (g_idle_head == nullptr) return;
    const int64_t now = now_ms();
    const int64_t idle_ms = static_cast<int64_t>(g_limits.neg_idle_timeout_seconds) * 1000;
    while (g_idle_head != nullptr && now - g_idle_head->last_active_ms >= idle_ms) {
        neg_session* s = g_idle_head;
        send_neg_err(s->pss->wsi, s->id, NEG_ERR_IDLE);
        free_session(s);
    }
    arm_idle_timer();
}

size_t neg_sessions_open(void) { return g_sessions; }
size_t neg_records_held(void) { return g_records_held; }
