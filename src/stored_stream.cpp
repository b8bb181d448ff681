// Streamed stored answers. Each page is a fresh statement, continued by keyset on
// (created_at, id) after the last row sent and bounded by the events' seq at the REQ, and it is
// finalized before the callback returns. Rows become their EVENT messages as text, without a
// cJSON tree.
#include "stored_stream.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "database.h"
#include "event_text.h"
#include "filter_sql.h"
#include "fixed_text.h"
#include "handles.h"
#include "outbound.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "replies.h"
#include "service_pass.h"
#include "statement_cache.h"
#include "subscription_manager.h"
#include "websocket_server.h"

namespace {

constexpr const char* MAX_SEQ_SQL = "SELECT COALESCE(MAX(seq), 0) FROM events";
cached_statement_t g_max_seq = {MAX_SEQ_SQL, nullptr, nullptr};

// One element of the REQ's filters array, as the answer walks them.
struct answer_filter_t {
    const subscription_filter_t* filter;  // null for an element that is not a filter object
    subscription_filter_t* owned;         // a record of the answer's own, past the subscription's
    bool is_object;
};

}  // namespace

struct stored_answer {
    subscription_t* sub;
    int64_t max_seq;           // events stored when the REQ arrived
    answer_filter_t* filters;  // malloc'd, count elements
    int count;
    int next;              // the element being answered
    bool started;          // its statement was logged
    stored_page_t page;    // the next page of the element being answered
    int filter_rows;       // rows queued for that element
    int total_rows;        // rows queued for the whole answer
    text_buffer_t prefix;  // ["EVENT", "<sub id>",
    text_buffer_t row;     // the event object of one row
};

namespace {

enum produce_result_t { PRODUCE_DONE, PRODUCE_MORE, PRODUCE_STOPPED };

int64_t read_max_seq() {
    statement_use use(&g_max_seq);
    if (!use || sqlite3_step(use.get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(use.get(), 0);
}

// Pairs each element with a filter record: the subscription's records serve its first filter
// objects, in order; the answer builds its own for the objects past them.
bool map_filters(stored_answer_t* answer, const cJSON* filters) {
    const subscription_t* sub = answer->sub;
    int objects = 0;
    for (const cJSON* e = filters->child; e != nullptr; e = e->next, ++answer->count) {
        answer_filter_t& entry = answer->filters[answer->count];
        entry = {nullptr, nullptr, cJSON_IsObject(e) != 0};
        if (!entry.is_object) continue;
        if (objects < sub->filter_count) {
            entry.filter = sub->filter_refs[objects++];
            continue;
        }
        entry.owned = create_subscription_filter(e);
        entry.filter = entry.owned;
    }
    return true;
}

stored_answer_t* new_answer(subscription_t* sub, const cJSON* filters) {
    auto* answer = static_cast<stored_answer_t*>(std::calloc(1, sizeof(stored_answer_t)));
    if (answer == nullptr) return nullptr;
    answer->sub = sub;
    const int elements = cJSON_GetArraySize(filters);
    answer->filters = static_cast<answer_filter_t*>(
        std::calloc(elements > 0 ? static_cast<size_t>(elements) : 1, sizeof(answer_filter_t)));
    text_append(&answer->prefix, "[\"EVENT\", ", 10);
    text_append_json_string(&answer->prefix, sub->id);
    text_append(&answer->prefix, ", ", 2);
    if (answer->filters == nullptr || answer->prefix.failed || !map_filters(answer, filters)) {
        free_stored_answer(answer);
        return nullptr;
    }
    return answer;
}

// Queues one row as ["EVENT", sub id, {…}]. False when it could not be queued.
bool send_row(stored_answer_t* answer, sqlite3_stmt* stmt) {
    text_buffer_reset(&answer->row);
    if (write_stored_event_object(&answer->row, stmt, 0) != 0) return false;
    const outbound_part_t parts[3] = {{answer->prefix.data, answer->prefix.length},
                                      {answer->row.data, answer->row.length},
                                      {"]", 1}};
    return send_relay_text(answer->sub->wsi, parts, 3, OUTBOUND_PLAIN) == 0;
}

bool queue_is_full(const per_session_data* pss) {
    return pss != nullptr &&
           (pss->outbound.overflowed || pss->outbound.queued_bytes >= STREAM_HIGH_WATER_BYTES);
}

// Prepares the statement of the next page of the element being answered; null after the
// failure has been logged (the element then ends).
stmt_ptr prepare_page(stored_answer_t* answer, const subscription_filter_t* filter,
                      stored_query_t* query) {
    if (build_stored_query(filter, &answer->page, query) != 0) {
        if (query->overflowed) log_error("Subscription query too long (over 1023 characters)");
        return nullptr;
    }
    if (!answer->started) {
        log_formatted(log_info, LOG_SQL_LINE_SIZE, "Executing SQL: %s", query->sql);
        answer->started = true;
    }
    sqlite3_stmt* raw = nullptr;
    if (g_db == nullptr || sqlite3_prepare_v2(g_db, query->sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        log_formatted(log_error, LOG_LINE_SIZE, "Failed to prepare subscription query: %s",
                      g_db != nullptr ? sqlite3_errmsg(g_db) : "no database");
        return nullptr;
    }
    stmt_ptr stmt(raw);
    if (bind_stored_query(query, stmt.get()) != SQLITE_OK) return nullptr;
    return stmt;
}

// Remembers the last row sent, where the next page continues.
void advance_cursor(stored_page_t* page, sqlite3_stmt* stmt) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    page->has_cursor = 1;
    page->cursor_created_at = sqlite3_column_int64(stmt, 2);
    copy_truncated(page->cursor_id, sizeof page->cursor_id, id != nullptr ? id : "");
}

// Sends one page of the element being answered. True when the element is finished.
bool send_page(stored_answer_t* answer, per_session_data* pss,
               const subscription_filter_t* filter) {
    answer->page.row_limit = stored_query_row_limit(filter) - answer->filter_rows;
    stored_query_t query;
    stmt_ptr stmt = prepare_page(answer, filter, &query);
    if (!stmt) return true;
    int rc = SQLITE_ROW;  // a page cut before its first row is not finished
    while (!queue_is_full(pss) && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (!send_row(answer, stmt.get())) break;
        answer->filter_rows += 1;
        answer->total_rows += 1;
        advance_cursor(&answer->page, stmt.get());
    }
    if (rc == SQLITE_ROW) return pss != nullptr && pss->outbound.overflowed;  // the page was cut
    // A busy or failing database ends the element's rows too; the client still gets EOSE.
    if (rc != SQLITE_DONE) {
        log_formatted(log_error, LOG_LINE_SIZE, "Stored-event query failed: %s",
                      sqlite3_errmsg(g_db));
    }
    return true;
}

void finish_element(stored_answer_t* answer) {
    if (answer->started) {
        log_formatted(log_info, LOG_COUNT_LINE_SIZE, "Query returned %d rows", answer->filter_rows);
    }
    answer->next += 1;
    answer->started = false;
    answer->filter_rows = 0;
    const int64_t max_seq = answer->page.max_seq;
    answer->page = stored_page_t{};
    answer->page.max_seq = max_seq;
}

// Sends the answer's pages until it ends or the connection's queue is full.
produce_result_t produce(stored_answer_t* answer, per_session_data* pss) {
    while (answer->next < answer->count) {
        if (pss != nullptr && pss->outbound.overflowed) {
            // What was queued is reported; nothing more goes to a connection being closed.
            if (answer->started) finish_element(answer);
            log_formatted(log_info, LOG_COUNT_LINE_SIZE, "Total events sent: %d",
                          answer->total_rows);
            return PRODUCE_STOPPED;
        }
        if (queue_is_full(pss)) return PRODUCE_MORE;
        const answer_filter_t& entry = answer->filters[answer->next];
        if (!entry.is_object) log_warning("Invalid filter object");
        if (entry.filter == nullptr || send_page(answer, pss, entry.filter)) {
            finish_element(answer);
        }
    }
    log_formatted(log_info, LOG_COUNT_LINE_SIZE, "Total events sent: %d", answer->total_rows);
    send_eose(answer->sub->wsi, answer->sub->id);
    return PRODUCE_DONE;
}

// Takes the connection's first pending answer off its list. Under session_lock.
void pop_first(per_session_data* pss) {
    subscription_t* sub = pss->answers_head;
    pss->answers_head = sub->answer_next;
    if (pss->answers_head == nullptr) pss->answers_tail = nullptr;
    sub->answer_next = nullptr;
    free_stored_answer(sub->answer);
    sub->answer = nullptr;
}

// Serves the connection's answers in order while its queue has room. The session lock is not
// held while sending: a send may close the connection, which ends its answers.
void serve_answers(per_session_data* pss) {
    for (;;) {
        subscription_t* sub = nullptr;
        {
            mutex_guard lock(&pss->session_lock);
            sub = pss->answers_head;
        }
        if (sub == nullptr || sub->answer == nullptr) return;
        const produce_result_t result = produce(sub->answer, pss);
        if (result == PRODUCE_MORE) return;
        mutex_guard lock(&pss->session_lock);
        if (result == PRODUCE_STOPPED) {
            while (pss->answers_head != nullptr) pop_first(pss);
            return;
        }
        pop_first(pss);
    }
}

}  // namespace

int start_stored_answer(subscription_t* sub, const cJSON* filters, per_session_data* pss) {
    // Capturing the bound is a read: no event whose commit could still fail may count.
    pass_commit_events();
    stored_answer_t* answer = new_answer(sub, filters);
    if (answer == nullptr) return -1;
    answer->page.max_seq = read_max_seq();
    pass_check_rolled_back();
    if (pss == nullptr) {
        produce(answer, nullptr);
        free_stored_answer(answer);
        return 0;
    }
    {
        mutex_guard lock(&pss->session_lock);
        sub->answer = answer;
        if (pss->answers_tail != nullptr) {
            pss->answers_tail->answer_next = sub;
        } else {
            pss->answers_head = sub;
        }
        pss->answers_tail = sub;
    }
    serve_answers(pss);
    return 0;
}

void continue_stored_answers(per_session_data* pss) {
    if (pss == nullptr || pss->answers_head == nullptr || pss->outbound.overflowed) return;
    if (pss->outbound.queued_bytes >= STREAM_LOW_WATER_BYTES) return;
    serve_answers(pss);
}

void drop_stored_answer(per_session_data* pss, subscription_t* sub) {
    if (pss == nullptr || sub == nullptr || sub->answer == nullptr) return;
    subscription_t* previous = nullptr;
    for (subscription_t* s = pss->answers_head; s != nullptr; previous = s, s = s->answer_next) {
        if (s != sub) continue;
        (previous != nullptr ? previous->answer_next : pss->answers_head) = s->answer_next;
        if (pss->answers_tail == s) pss->answers_tail = previous;
        break;
    }
    sub->answer_next = nullptr;
    free_stored_answer(sub->answer);
    sub->answer = nullptr;
}

void end_stored_answers(per_session_data* pss) {
    if (pss == nullptr) return;
    mutex_guard lock(&pss->session_lock);
    while (pss->answers_head != nullptr) pop_first(pss);
}

void free_stored_answer(stored_answer_t* answer) {
    if (answer == nullptr) return;
    for (int i = 0; answer->filters != nullptr && i < answer->count; ++i) {
        free_subscription_filter(answer->filters[i].owned);
    }
    std::free(answer->filters);
    text_buffer_free(&answer->prefix);
    text_buffer_free(&answer->row);
    std::free(answer);
}
