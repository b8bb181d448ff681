// The process-wide database connection and the helpers every statement uses.
#pragma once

#include <sqlite3.h>

#include <cstdint>

extern sqlite3* g_db;

// Opens the database file at path with a page cache of cache_kib KiB: 0 when open, -1 with an
// ERROR line otherwise.
int init_database(const char* path, int cache_kib);
// How long a statement of g_db waits for another connection's lock before it fails with
// SQLITE_BUSY, polling every millisecond; init_database sets DATABASE_BUSY_TIMEOUT_MS.
void set_database_busy_timeout(int timeout_ms);
// Closes g_db if it is open, with an INFO line.
void close_database(void);
// True when db's main file is in WAL mode.
bool database_in_wal_mode(sqlite3* db);

// Binds text as a copy-free parameter; an empty text is bound as "", never as NULL.
int bind_text(sqlite3_stmt* stmt, int index, const char* text);
