// Direct access to a relay's database file from the tests.
#pragma once

#include <string>
#include <vector>

using sql_rows_t = std::vector<std::vector<std::string>>;  // NULL reads as "NULL"

// Runs sql (one or more statements) on the file; false with the error in *error.
bool sql_exec(const std::string& db_path, const std::string& sql, std::string* error = nullptr);
// The rows of one query, every column as text.
sql_rows_t sql_query(const std::string& db_path, const std::string& sql);
// The first column of the first row, or "" when there is none.
std::string sql_value(const std::string& db_path, const std::string& sql);
// Stores count events directly: event i has id printf('%064d', i), pubkey "pk", created_at i,
// kind 1 and content_bytes of text, no tags. False when the insert fails.
bool sql_store_plain_events(const std::string& db_path, int count, int content_bytes);
