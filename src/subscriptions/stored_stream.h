// A subscription's stored answer, streamed: its events are produced in pages as its
// connection's queue drains, newest first across all its filters and each event once, then
// EOSE. The answer is bounded to the events stored when the REQ arrived, so an event stored
// while it streams goes out live, once, and not again inside it. A connection streams one answer
// at a time, in REQ order. A page whose statements pass their work budget ends the subscription
// with CLOSED instead.
#pragma once

#include <cstdint>

struct sqlite3_stmt;

struct per_session_data;
struct subscription;
struct stored_answer;
using stored_answer_t = stored_answer;

// Starts the stored answer of sub, just registered for connection pss, over the subscription's
// filters (those that live matching uses), as the restricted reads of pss allow. Sends what fits
// now; the rest follows from the writeable callbacks. With a null pss the whole answer is sent at
// once. -1 when memory runs out (EOSE is then sent at once, as for a REQ without filters).
int start_stored_answer(struct subscription* sub, per_session_data* pss);

// Sends more of the connection's answers while its queue is below the low-water mark.
void continue_stored_answers(per_session_data* pss);

// Ends the stored answer of sub, if it has one pending, without sending anything more for it
// (CLOSE, a replacing REQ). Called with pss's session_lock held.
void drop_stored_answer(per_session_data* pss, struct subscription* sub);

// Ends every pending answer of a closing or overflowed connection.
void end_stored_answers(per_session_data* pss);

// Frees an answer (its subscription is being freed). Null is allowed.
void free_stored_answer(stored_answer_t* answer);

// The refusal of a stored answer or a count whose statements passed their work budget.
constexpr const char* CLOSED_OVER_BUDGET =
    "error: the stored query took too much work; narrow its filters";

enum count_result_t { COUNT_DONE, COUNT_OVER_BUDGET };

// Counts the distinct stored events that match any of the count filters (their limits
// ignored), by the merged stream of a stored answer and under the work budget of one page.
// COUNT_DONE with *count set (a failing database ends the count at what was read, as it ends
// an answer), or COUNT_OVER_BUDGET. With restricted reads on, the restricted events that the
// reader (the counting connection; null: none) may not see are not counted.
count_result_t count_stored_events(const struct subscription_filter* const* filters, int count,
                                   int64_t* matched, const per_session_data* reader = nullptr);

// Steps stmt, a read of stored events, under the work budget of one page, handing each row to
// on_row until it returns false or the rows end. COUNT_DONE then (a failing database ends the
// read at what was read, with an ERROR line), COUNT_OVER_BUDGET when the budget ran out.
count_result_t step_within_page_budget(sqlite3_stmt* stmt, bool (*on_row)(sqlite3_stmt*, void*),
                                       void* arg);

// The work one page of an answer may take, in SQLite virtual machine instructions (counted, so
// the same query meets the same end whatever the machine); 0 lifts the bound. Tests lower it.
void set_stored_page_work_budget(uint64_t instructions);
