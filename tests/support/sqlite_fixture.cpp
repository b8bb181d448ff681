// Test-side SQLite helpers.
#include "sqlite_fixture.h"

#include <sqlite3.h>

namespace {

// Opens the database file anew for each call and closes it before returning, so no connection is
// kept between calls. Writes go through sql_exec, and queries through sql_query, from which
// sql_value takes a single cell. A failed open gives a null handle, which callers turn into false
// or an empty result.
sqlite3* open_db(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // SQLite can hand back a handle even when the open fails, and it has to be closed too.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

}  // namespace

bool sql_exec(const std::string& db_path, const std::string& sql, std::string* error) {
    sqlite3* db = open_db(db_path);
    if (db == nullptr) return false;
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error != nullptr) *error = message != nullptr ? message : "error";
    sqlite3_free(message);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

// A statement that does not prepare gives no rows, just like one that matches nothing; an error
// while stepping keeps the rows read so far.
sql_rows_t sql_query(const std::string& db_path, const std::string& sql) {
    sql_rows_t rows;
    sqlite3* db = open_db(db_path);
    if (db == nullptr) return rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::string sql_value(const std::string& db_path, const std::string& sql) {
    const sql_rows_t rows = sql_query(db_path, sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// For count 3 the recursion condition is i < 2, so i runs over 0, 1 and 2. Each zero byte becomes
// two hex digits: content_bytes 100 takes 50 bytes, which give 100 zeros, each then replaced by
// 'c'.
bool sql_store_plain_events(const std::string& db_path, int count, int content_bytes) {
    return sql_exec(db_path,
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(count - 1) +
                        ") INSERT INTO events (id, pubkey, created_at, kind, event_type, content, "
                        "sig, tags) SELECT printf('%064d', i), 'pk', i, 1, 'regular', "
                        "replace(hex(zeroblob(" +
                        std::to_string(content_bytes / 2) + ")), '0', 'c'), 'sig', '[]' FROM n;");
}
