// Streamed stored answers. A REQ's answer is one stream, newest first (created_at descending,
// then id ascending), each event once: every filter has a keyset stream of its own, and a page
// merges them, taking the newest row at their heads and stepping past it every stream that holds
// the same event. Each filter keeps its own limit. The statements of a page are finalized before
// the callback returns and run under a work budget; rows become their EVENT messages as text.
#include "subscriptions/stored_stream.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "access/auth_settings.h"
#include "access/restricted_reads.h"
#include "events/event_text.h"
#include "fixed_text.h"
#include "handles.h"
#include "metrics.h"
#include "net/outbound.h"
#include "net/replies.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "store/database.h"
#include "store/filter_sql.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"
#include "subscriptions/subscription_manager.h"

namespace {

constexpr const char* MAX_SEQ_SQL = "SELECT COALESCE(MAX(seq), 0) FROM events";
cached_statement_t g_max_seq = {MAX_SEQ_SQL, nullptr, nullptr};

// SQLite calls the budget's handler once per this many virtual machine instructions.
constexpr int PROGRESS_STEP_INSTRUCTIONS = 1000;

uint64_t g_page_work_budget = STORED_PAGE_WORK_BUDGET;

// One filter's keyset stream.
struct answer_stream_t {
    const subscription_filter_t* filter;
    stored_page_t page;  // the bound, and the cursor after the last row taken
    int taken;           // rows taken: sent, or passed as an event another stream sent
    int limit;           // the filter's row limit
    bool ended;
    bool driver_chosen;  // page.tag_driver is set (at the first page)
};

}  // namespace

struct stored_answer {
    subscription_t* sub;
    answer_stream_t streams[MAX_FILTERS_PER_SUBSCRIPTION];
    int count;
    int total_rows;        // rows queued for the whole answer
    bool logged;           // its statement was logged
    text_buffer_t prefix;  // ["EVENT", "<sub id>",
    text_buffer_t row;     // the event object of one row
    // The pubkeys the connection had authenticated as when the REQ came, for restricted reads
    // (a JSON list from cJSON, freed with the answer; null for none).
    char* reader_pubkeys;
};

namespace {

enum produce_result_t { PRODUCE_DONE, PRODUCE_MORE, PRODUCE_STOPPED, PRODUCE_OVER_BUDGET };
enum page_result_t { PAGE_DONE, PAGE_CUT, PAGE_OVER_BUDGET };

// The work of one page, counted by SQLite's progress handler while the page's statements run.
struct work_budget_t {
    uint64_t ticks;
    uint64_t limit;  // ticks allowed; 0: no limit
    bool exhausted;
};

int count_work(void* arg) {
    auto* budget = static_cast<work_budget_t*>(arg);
    if (budget->limit == 0 || ++budget->ticks <= budget->limit) return 0;
    budget->exhausted = true;
    return 1;  // SQLite ends the statement with SQLITE_INTERRUPT
}

// Installs the budget on the relay's connection for a scope: only the page's reads run then.
struct budget_scope {
    explicit budget_scope(work_budget_t* budget) {
        const uint64_t instructions = g_page_work_budget;
        *budget = {0, (instructions + PROGRESS_STEP_INSTRUCTIONS - 1) / PROGRESS_STEP_INSTRUCTIONS,
                   false};
        if (g_db != nullptr) {
            sqlite3_progress_handler(g_db, PROGRESS_STEP_INSTRUCTIONS, count_work, budget);
        }
    }
    ~budget_scope() {
        if (g_db != nullptr) sqlite3_progress_handler(g_db, 0, nullptr, nullptr);
    }
    budget_scope(const budget_scope&) = delete;
    budget_scope& operator=(const budget_scope&) = delete;
};

int64_t read_max_seq() {
    statement_use use(&g_max_seq);
    if (!use || sqlite3_step(use.get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(use.get(), 0);
}

// True when two filters have the same criteria and limit: the second's stream would only repeat
// the first's rows.
bool same_filter(const subscription_filter_t* a, const subscription_filter_t* b) {
    const auto same_json = [](const cJSON* x, const cJSON* y) {
        return x == nullptr ? y == nullptr : y != nullptr && cJSON_Compare(x, y, 1) != 0;
    };
    return a->since == b->since && a->until == b->until && a->limit == b->limit &&
           a->limit_given == b->limit_given && same_json(a->kinds, b->kinds) &&
           same_json(a->authors, b->authors) && same_json(a->ids, b->ids) &&
           same_json(a->tag_filters, b->tag_filters);
}

// Every stream's pages leave out the restricted events the answer's reader may not see.
void restrict_streams(stored_answer_t* answer) {
    for (int i = 0; i < answer->count; ++i) {
        answer->streams[i].page.restricted = g_auth_settings.restricted_reads ? 1 : 0;
        answer->streams[i].page.reader_pubkeys = answer->reader_pubkeys;
    }
}

// One stream per distinct filter of the subscription.
void add_streams(stored_answer_t* answer, const subscription_t* sub) {
    for (int i = 0; i < sub->filter_count; ++i) {
        const subscription_filter_t* filter = sub->filter_refs[i];
        bool repeated = false;
        for (int j = 0; j < answer->count && !repeated; ++j) {
            repeated = same_filter(answer->streams[j].filter, filter);
        }
        if (repeated) continue;
        answer_stream_t& stream = answer->streams[answer->count++];
        stream.filter = filter;
        stream.limit = stored_query_row_limit(filter);
        stream.ended = stream.limit == 0;
    }
}

stored_answer_t* new_answer(subscription_t* sub, const per_session_data* reader) {
    auto* answer = static_cast<stored_answer_t*>(std::calloc(1, sizeof(stored_answer_t)));
    if (answer == nullptr) return nullptr;
    answer->sub = sub;
    add_streams(answer, sub);
    if (g_auth_settings.restricted_reads)
        answer->reader_pubkeys = restricted_reader_pubkeys(reader);
    restrict_streams(answer);
    text_append(&answer->prefix, "[\"EVENT\", ", 10);
    text_append_json_string(&answer->prefix, sub->id);
    text_append(&answer->prefix, ", ", 2);
    if (answer->prefix.failed) {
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
    if (send_relay_text(answer->sub->wsi, parts, 3, OUTBOUND_PLAIN) != 0) return false;
    metrics_count_stored_answer_event();
    return true;
}

bool queue_is_full(const per_session_data* pss) {
    return pss != nullptr &&
           (pss->outbound.overflowed || pss->outbound.queued_bytes >= STREAM_HIGH_WATER_BYTES);
}

// Prepares the statement of the stream's next page from query, which it binds texts of and
// must outlive it; null after the failure has been logged (the stream then ends). The answer's
// first statement is logged.
stmt_ptr prepare_page(stored_answer_t* answer, answer_stream_t* stream, stored_query_t* query) {
    stream->page.row_limit = stream->limit - stream->taken;
    if (build_stored_query(stream->filter, &stream->page, query) != 0) {
        if (query->overflowed) {
            log_formatted(log_error, LOG_LINE_SIZE,
                          "Subscription query too long (over %zu characters)",
                          MAX_QUERY_TEXT_SIZE - 1);
        }
        return nullptr;
    }
    if (!answer->logged) {
        log_formatted(log_info, LOG_SQL_LINE_SIZE, "Executing SQL: %s", query->sql);
        answer->logged = true;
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

// A stream's statement during one page, stepped to its next row, and the texts it binds.
struct page_head_t {
    stored_query_t query;
    stmt_ptr stmt;  // declared after query: finalized before the texts it binds go
    bool has_row = false;
};

// Steps a stream's statement to its next row. False when the page's budget ran out; otherwise
// a stream without a next row has ended (a failing database ends it too: the client still gets
// what was read and EOSE).
bool step_head(answer_stream_t* stream, page_head_t* head, const work_budget_t& budget) {
    head->has_row = false;
    if (stream->taken >= stream->limit) {
        stream->ended = true;
        return true;
    }
    const int rc = sqlite3_step(head->stmt.get());
    if (rc == SQLITE_ROW) {
        head->has_row = true;
        return true;
    }
    if (budget.exhausted) return false;
    if (rc != SQLITE_DONE) {
        log_formatted(log_error, LOG_LINE_SIZE, "Stored-event query failed: %s",
                      sqlite3_errmsg(g_db));
        pass_check_rolled_back();  // a failing read can take the pass's transaction with it
    }
    stream->ended = true;
    return true;
}

// True when row a comes before row b: newer created_at, or the same and the lower id.
bool comes_first(sqlite3_stmt* a, sqlite3_stmt* b) {
    const int64_t ta = sqlite3_column_int64(a, 2), tb = sqlite3_column_int64(b, 2);
    if (ta != tb) return ta > tb;
    const auto* ia = reinterpret_cast<const char*>(sqlite3_column_text(a, 0));
    const auto* ib = reinterpret_cast<const char*>(sqlite3_column_text(b, 0));
    return std::strcmp(ia != nullptr ? ia : "", ib != nullptr ? ib : "") < 0;
}

bool same_event(sqlite3_stmt* a, sqlite3_stmt* b) {
    const auto* ia = reinterpret_cast<const char*>(sqlite3_column_text(a, 0));
    const auto* ib = reinterpret_cast<const char*>(sqlite3_column_text(b, 0));
    return ia != nullptr && ib != nullptr && std::strcmp(ia, ib) == 0;
}

// Takes a stream's head row: it counts against the stream's limit and the next page continues
// after it.
void take_head(answer_stream_t* stream, sqlite3_stmt* stmt) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    stream->taken += 1;
    stream->page.has_cursor = 1;
    stream->page.cursor_created_at = sqlite3_column_int64(stmt, 2);
    copy_truncated(stream->page.cursor_id, sizeof stream->page.cursor_id, id != nullptr ? id : "");
}

// The stream whose head comes first; -1 when no stream has a row.
int first_head(const stored_answer_t* answer, const page_head_t* heads) {
    int first = -1;
    for (int i = 0; i < answer->count; ++i) {
        if (!heads[i].has_row) continue;
        if (first < 0 || comes_first(heads[i].stmt.get(), heads[first].stmt.get())) first = i;
    }
    return first;
}

// Opens the statement of every stream still running and steps it to its first row.
bool open_heads(stored_answer_t* answer, page_head_t* heads, const work_budget_t& budget) {
    for (int i = 0; i < answer->count; ++i) {
        answer_stream_t* stream = &answer->streams[i];
        if (stream->ended) continue;
        if (!stream->driver_chosen) {
            stream->page.tag_driver = choose_tag_driver(stream->filter);
            stream->driver_chosen = true;
        }
        heads[i].stmt = prepare_page(answer, stream, &heads[i].query);
        if (!heads[i].stmt) {
            stream->ended = true;
            continue;
        }
        if (!step_head(stream, &heads[i], budget)) return false;
    }
    return true;
}

// Steps every stream past the head row first: a row that several filters match is counted
// once. False when the budget ran out.
bool pass_first_head(stored_answer_t* answer, page_head_t* heads, int first,
                     const work_budget_t& budget) {
    sqlite3_stmt* row = heads[first].stmt.get();
    for (int i = 0; i < answer->count; ++i) {
        if (i == first || !heads[i].has_row || !same_event(heads[i].stmt.get(), row)) continue;
        take_head(&answer->streams[i], heads[i].stmt.get());
        if (!step_head(&answer->streams[i], &heads[i], budget)) return false;
    }
    take_head(&answer->streams[first], row);
    return step_head(&answer->streams[first], &heads[first], budget);
}

// Counts the rows of the merged streams, all in one page.
count_result_t count_page(stored_answer_t* answer, int64_t* matched) {
    work_budget_t budget;
    budget_scope scope(&budget);
    page_head_t heads[MAX_FILTERS_PER_SUBSCRIPTION]{};
    if (!open_heads(answer, heads, budget)) return COUNT_OVER_BUDGET;
    for (int first; (first = first_head(answer, heads)) >= 0;) {
        *matched += 1;
        if (!pass_first_head(answer, heads, first, budget)) return COUNT_OVER_BUDGET;
    }
    return COUNT_DONE;
}

// Sends rows of the merged streams until they all end or the connection's queue is full.
page_result_t send_page(stored_answer_t* answer, per_session_data* pss) {
    work_budget_t budget;
    budget_scope scope(&budget);
    page_head_t heads[MAX_FILTERS_PER_SUBSCRIPTION]{};
    if (!open_heads(answer, heads, budget)) return PAGE_OVER_BUDGET;
    for (;;) {
        const int first = first_head(answer, heads);
        if (first < 0) return PAGE_DONE;
        if (queue_is_full(pss)) return PAGE_CUT;
        // A row that cannot be queued (memory ran out) is passed over like one that was sent;
        // a connection being closed stops the answer at its next check.
        if (send_row(answer, heads[first].stmt.get())) answer->total_rows += 1;
        if (!pass_first_head(answer, heads, first, budget)) return PAGE_OVER_BUDGET;
    }
}

bool answer_ended(const stored_answer_t* answer) {
    for (int i = 0; i < answer->count; ++i) {
        if (!answer->streams[i].ended) return false;
    }
    return true;
}

void log_total(const stored_answer_t* answer) {
    log_formatted(log_info, LOG_COUNT_LINE_SIZE, "Total events sent: %d", answer->total_rows);
}

// Sends the answer's pages until it ends, the connection's queue is full or the budget of a
// page runs out. EOSE follows the last row.
produce_result_t produce(stored_answer_t* answer, per_session_data* pss) {
    while (!answer_ended(answer)) {
        if (pss != nullptr && pss->outbound.overflowed) {
            // What was queued is reported; nothing more goes to a connection being closed.
            log_total(answer);
            return PRODUCE_STOPPED;
        }
        if (queue_is_full(pss)) return PRODUCE_MORE;
        if (send_page(answer, pss) == PAGE_OVER_BUDGET) {
            log_total(answer);
            return PRODUCE_OVER_BUDGET;
        }
    }
    log_total(answer);
    send_eose(answer->sub->wsi, answer->sub->id);
    return PRODUCE_DONE;
}

// Ends a subscription whose answer ran out of its budget: CLOSED says why, and it is removed
// as by a CLOSE, its audit row ended. Its answer has been freed already.
void close_over_budget(struct lws* wsi, per_session_data* pss, const char* id) {
    char sub_id[SUBSCRIPTION_ID_SIZE];
    copy_truncated(sub_id, sizeof sub_id, id);
    log_formatted(log_warning, LOG_LINE_SIZE,
                  "Closed subscription '%s': its stored query passed its work budget", sub_id);
    send_closed(wsi, sub_id, CLOSED_OVER_BUDGET);
    close_connection_subscription(sub_id, wsi, pss);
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
// held while sending.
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
        char id[SUBSCRIPTION_ID_SIZE];
        copy_truncated(id, sizeof id, sub->id);
        {
            mutex_guard lock(&pss->session_lock);
            if (result == PRODUCE_STOPPED) {
                while (pss->answers_head != nullptr) pop_first(pss);
                return;
            }
            pop_first(pss);
        }
        if (result == PRODUCE_OVER_BUDGET) close_over_budget(pss->wsi, pss, id);
    }
}

}  // namespace

int start_stored_answer(subscription_t* sub, per_session_data* pss) {
    // Capturing the bound is a read: no event whose commit could still fail may count.
    pass_commit_events();
    stored_answer_t* answer = new_answer(sub, pss);
    if (answer == nullptr) return -1;
    const int64_t max_seq = read_max_seq();
    for (int i = 0; i < answer->count; ++i) answer->streams[i].page.max_seq = max_seq;
    pass_check_rolled_back();
    if (pss == nullptr) {
        const produce_result_t result = produce(answer, nullptr);
        struct lws* wsi = sub->wsi;
        char id[SUBSCRIPTION_ID_SIZE];
        copy_truncated(id, sizeof id, sub->id);
        free_stored_answer(answer);
        if (result == PRODUCE_OVER_BUDGET) close_over_budget(wsi, nullptr, id);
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
    text_buffer_free(&answer->prefix);
    text_buffer_free(&answer->row);
    cJSON_free(answer->reader_pubkeys);
    std::free(answer);
}

count_result_t count_stored_events(const subscription_filter_t* const* filters, int count,
                                   int64_t* matched, const per_session_data* reader) {
    *matched = 0;
    // As for an answer's bound: no event whose commit could still fail may count.
    pass_commit_events();
    stored_answer_t answer{};
    answer.count = std::min(count, g_limits.filters_per_subscription);
    for (int i = 0; i < answer.count; ++i) {
        answer.streams[i].filter = filters[i];
        answer.streams[i].limit = INT_MAX;
        answer.streams[i].page.unlimited = 1;
    }
    json_text_ptr reader_pubkeys(
        g_auth_settings.restricted_reads ? restricted_reader_pubkeys(reader) : nullptr);
    answer.reader_pubkeys = reader_pubkeys.get();
    restrict_streams(&answer);
    const count_result_t result = count_page(&answer, matched);
    answer.reader_pubkeys = nullptr;  // freed by its handle
    pass_check_rolled_back();
    return result;
}

count_result_t step_within_page_budget(sqlite3_stmt* stmt, bool (*on_row)(sqlite3_stmt*, void*),
                                       void* arg) {
    work_budget_t budget;
    budget_scope scope(&budget);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!on_row(stmt, arg)) return COUNT_DONE;
    }
    if (budget.exhausted) return COUNT_OVER_BUDGET;
    if (rc != SQLITE_DONE) {
        log_formatted(log_error, LOG_LINE_SIZE, "Stored-event query failed: %s",
                      sqlite3_errmsg(g_db));
        pass_check_rolled_back();
    }
    return COUNT_DONE;
}

void set_stored_page_work_budget(uint64_t instructions) { g_page_work_budget = instructions; }
