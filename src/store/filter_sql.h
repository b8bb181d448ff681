// The stored-event statement of one filter, whole or one page of it: the same criteria and rules
// as live matching (subscription_filter.h), served by the indexes of db/schema.sql. Lists of
// authors, ids, tag values and kinds past a few are bound as JSON arrays, so the text has a
// bound of its own whatever the filter holds.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "handles.h"
#include "relay_limits.h"
#include "subscriptions/subscription_filter.h"

// The driving list (or tag value) and its tag name, two each for the id and author prefix
// lists beside it, the kinds, the other tag criteria, the cursor id, and the reader's pubkeys
// of restricted reads.
constexpr int MAX_STORED_QUERY_PARAMS = 11;

// One page of a streamed answer. The relay fills it; only cursor_id comes from stored data.
struct stored_page_t {
    int64_t max_seq;  // only events with seq <= max_seq (those stored when the REQ arrived); <= 0:
                      // no bound
    int has_cursor;   // continue after the last row sent:
    int64_t cursor_created_at;
    char
        cursor_id[65];  // rows strictly after (created_at, id) in the order created_at DESC, id ASC
    int row_limit;      // rows of this page (the filter's remaining limit, or less)
    int tag_driver;     // the array-valued tag member that drives (0: the first), when one does
    int unlimited;      // 1: every matching row, row_limit ignored (a COUNT reads them all)
    // Restricted reads (restricted_reads.h): 1 leaves out the events of restricted kinds but
    // those whose author, or a p tag's value, is among reader_pubkeys (a JSON list of hex
    // pubkeys; null for none).
    int restricted;
    const char* reader_pubkeys;
};

struct stored_query_t {
    char sql[MAX_QUERY_TEXT_SIZE];
    size_t sql_length;
    int overflowed;                                // the text did not fit: do not run it
    const char* params[MAX_STORED_QUERY_PARAMS];   // ?1, ?2, … as text
    json_text_ptr owned[MAX_STORED_QUERY_PARAMS];  // the JSON texts among params
    int param_count;
    char cursor_id[sizeof(stored_page_t::cursor_id)];  // the page's cursor id, bound from here
};

// The number of stored events a filter asks for: its limit in 1..MAX_QUERY_LIMIT, 0 for a
// limit of 0, MAX_QUERY_LIMIT for a negative limit or one above it, DEFAULT_QUERY_LIMIT when
// it gave none.
int stored_query_row_limit(const subscription_filter_t* filter);

// Builds the statement of filter into query: for page, or for the whole answer (at most the
// filter's row limit, no bounds) when page is null. Rows come newest created_at first, lowest id
// first among equal times. A page's row_limit is clamped to 0..MAX_QUERY_LIMIT unless the page
// is unlimited. The event rules that are on (relay_settings.h) leave out ephemeral events and
// events whose expiration has passed, as of now; a restricted page leaves out the restricted
// events its reader may not see. Query may
// refer to the filter's strings: the filter must outlive its use. 0 when built; -1 when memory
// ran out (or, which no filter reaches, the text would pass MAX_QUERY_TEXT_SIZE - 1 characters:
// query->overflowed is set).
int build_stored_query(const subscription_filter_t* filter, const stored_page_t* page,
                       stored_query_t* query);

// The array-valued tag member (its position among them) whose values hold the fewest stored tag
// rows, for stored_page_t::tag_driver: the first that a tag every event has would drive through
// the whole table to find the few events another criterion allows. 0 when no tag drives the
// filter or it has one such member. Reads g_db (a few bounded index reads).
int choose_tag_driver(const subscription_filter_t* filter);

// Binds the parameters of a built query to stmt. SQLITE_OK or SQLite's code.
int bind_stored_query(const stored_query_t* query, sqlite3_stmt* stmt);
