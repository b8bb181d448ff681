// The stored-event statement of one filter: the same criteria and rules as live matching
// (subscription_filter.h), served by the indexes of db/schema.sql. Lists of authors, ids and
// tag values are bound as one JSON array each, so the text grows only with "kinds".
#pragma once

#include <sqlite3.h>

#include <cstddef>

#include "handles.h"
#include "relay_limits.h"
#include "subscription_filter.h"

constexpr int MAX_STORED_QUERY_PARAMS = 4;

struct stored_query_t {
    char sql[MAX_QUERY_TEXT_SIZE];
    size_t sql_length;
    int overflowed;                                    // the text did not fit: do not run it
    const char* params[MAX_STORED_QUERY_PARAMS];       // ?1, ?2, … as text
    json_text_ptr owned[MAX_STORED_QUERY_PARAMS];      // the JSON texts among params
    int param_count;
};

// The number of stored events a filter asks for: its limit in 1..MAX_QUERY_LIMIT, 0 for a
// limit of 0, MAX_QUERY_LIMIT for a negative limit or one above it, DEFAULT_QUERY_LIMIT when
// it gave none.
int stored_query_row_limit(const subscription_filter_t* filter);

// Builds the statement for filter into query. 0 when built; -1 when the text would pass
// MAX_QUERY_TEXT_SIZE - 1 characters (query->overflowed is set) or memory ran out.
int build_stored_query(const subscription_filter_t* filter, stored_query_t* query);

// Binds the parameters of a built query to stmt. SQLITE_OK or SQLite's code.
int bind_stored_query(const stored_query_t* query, sqlite3_stmt* stmt);
