// Statements prepared once and kept: a chain of the prepared ones, finalized when the database
// closes.
#include "store/statement_cache.h"

#include "store/database.h"

namespace {

cached_statement_t* g_prepared = nullptr;  // every statement prepared since g_db opened

void unlink_prepared(cached_statement_t* cached) {
    for (cached_statement_t** link = &g_prepared; *link != nullptr;
         link = &(*link)->next_prepared) {
        if (*link == cached) {
            *link = cached->next_prepared;
            break;
        }
    }
    sqlite3_finalize(cached->stmt);
    cached->stmt = nullptr;
    cached->next_prepared = nullptr;
}

sqlite3_stmt* prepare_cached(cached_statement_t* cached) {
    if (g_db == nullptr) return nullptr;
    // A statement of another connection (g_db was closed and opened again without
    // finalize_cached_statements, which that close then refused) is finalized and made anew.
    if (cached->stmt != nullptr && sqlite3_db_handle(cached->stmt) != g_db) unlink_prepared(cached);
    if (cached->stmt != nullptr) return cached->stmt;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(g_db, cached->sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    cached->stmt = raw;
    cached->next_prepared = g_prepared;
    g_prepared = cached;
    return raw;
}

}  // namespace

statement_use::statement_use(cached_statement_t* cached) : stmt_(prepare_cached(cached)) {}

statement_use::~statement_use() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int run_cached_statement(cached_statement_t* cached) {
    statement_use use(cached);
    if (!use) return SQLITE_ERROR;
    const int rc = sqlite3_step(use.get());
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

void finalize_cached_statements(void) {
    while (g_prepared != nullptr) {
        cached_statement_t* cached = g_prepared;
        g_prepared = cached->next_prepared;
        sqlite3_finalize(cached->stmt);
        cached->stmt = nullptr;
        cached->next_prepared = nullptr;
    }
}
