// The process-wide database connection. The relay never creates tables or changes the file:
// db/schema.sql prepares it before the relay starts. The relay sets only its own connection's
// settings.
#include "store/database.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "relay_limits.h"
#include "relay_log.h"
#include "store/checkpoint_thread.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"
#include "store/wal_write_buffer.h"

sqlite3* g_db = nullptr;

namespace {

// The connection's settings for the relay's write pattern: a statement that needs a statement
// journal (one that may change several rows and fail half-way) keeps it in memory, which in a
// file (the default) had doubled the writes of a pass's commit. A larger page cache (16 MiB
// unless configured, set apart) holds the indexes' hot pages between passes. Checkpoints run on a
// thread of their own (checkpoint_thread.h); where it cannot start they run inside commits on the
// service thread: one per 10,000 WAL pages instead of 1,000 copies each hot page once instead of
// ten times, at the cost of a longer pause every few thousand events (see the README).
constexpr const char* CONNECTION_SETTINGS_SQL =
    "PRAGMA temp_store = MEMORY; PRAGMA wal_autocheckpoint = 10000;";

// Another writer on the file (`ostrel import`) holds its write lock for one short batch at a
// time; a write of ours waits for it instead of failing, polling every millisecond so that it
// takes the lock in the pause between two batches. SQLite's own busy timeout sleeps ever longer
// (up to 100 ms), and would wake after the next batch had begun.
constexpr int BUSY_POLL_US = 1000;
int g_busy_timeout_ms = DATABASE_BUSY_TIMEOUT_MS;

int wait_while_busy(void*, int tries) {
    if (tries * (BUSY_POLL_US / 1000) >= g_busy_timeout_ms) return 0;
    usleep(BUSY_POLL_US);
    return 1;
}

}  // namespace

int init_database(const char* path, int cache_kib) {
    // Only the service thread uses the connection, so SQLite need not lock it on every call,
    // and its allocation statistics (a global lock per allocation) serve no one here. The
    // statistics can only be switched off before SQLite's first use; later it keeps them.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // WAL frames are written a commit at a time (wal_write_buffer.h); without that VFS, as
    // SQLite writes them.
    const char* vfs = wal_write_buffer_register() == SQLITE_OK ? WAL_WRITE_BUFFER_VFS : nullptr;
    if (sqlite3_open_v2(path, &g_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        vfs) != SQLITE_OK) {
        // A handle is returned even on failure; it must still be closed.
        sqlite3_close(g_db);
        g_db = nullptr;
        log_error("Cannot open database");
        return -1;
    }
    // Failures here leave SQLite's defaults, which are slower but correct.
    sqlite3_exec(g_db, CONNECTION_SETTINGS_SQL, nullptr, nullptr, nullptr);
    char cache_sql[64];
    std::snprintf(cache_sql, sizeof cache_sql, "PRAGMA cache_size = -%d;", cache_kib);
    sqlite3_exec(g_db, cache_sql, nullptr, nullptr, nullptr);
    pass_fit_transactions_to_cache(cache_kib);
    set_database_busy_timeout(DATABASE_BUSY_TIMEOUT_MS);
    // Without the thread, the checkpoints stay inside the commits (wal_autocheckpoint above).
    checkpoint_thread_start(g_db, path);
    log_success("Database connection established");
    return 0;
}

void close_database(void) {
    if (g_db == nullptr) return;
    finalize_cached_statements();
    checkpoint_thread_stop();
    sqlite3_close(g_db);
    g_db = nullptr;
    log_info("Database connection closed");
}

bool database_in_wal_mode(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    const bool wal =
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr &&
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal") == 0;
    sqlite3_finalize(stmt);
    return wal;
}

void set_database_busy_timeout(int timeout_ms) {
    g_busy_timeout_ms = timeout_ms;
    if (g_db != nullptr) sqlite3_busy_handler(g_db, wait_while_busy, nullptr);
}

int bind_text(sqlite3_stmt* stmt, int index, const char* text) {
    return sqlite3_bind_text(stmt, index, text != nullptr ? text : "", -1, SQLITE_STATIC);
}
