// The process-wide database connection. The relay never creates tables or sets pragmas:
// db/schema.sql prepares the file before the relay starts.
#include "database.h"

#include "relay_limits.h"
#include "relay_log.h"
#include "statement_cache.h"

sqlite3* g_db = nullptr;

int init_database(void) {
    if (sqlite3_open(DATABASE_PATH, &g_db) != SQLITE_OK) {
        // A handle is returned even on failure; it must still be closed.
        sqlite3_close(g_db);
        g_db = nullptr;
        log_error("Cannot open database");
        return -1;
    }
    log_success("Database connection established");
    return 0;
}

void close_database(void) {
    if (g_db == nullptr) return;
    finalize_cached_statements();
    sqlite3_close(g_db);
    g_db = nullptr;
    log_info("Database connection closed");
}

int bind_text(sqlite3_stmt* stmt, int index, const char* text) {
    return sqlite3_bind_text(stmt, index, text != nullptr ? text : "", -1, SQLITE_STATIC);
}
