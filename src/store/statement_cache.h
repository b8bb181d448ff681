// Statements prepared once, at first use, and kept until the database closes: the relay's fixed
// statements (the event insert, the audit writes, the transaction of a service pass) would
// otherwise be compiled again for every event and every subscription.
#pragma once

#include <sqlite3.h>

// One fixed statement: its SQL text (a named constant beside its one user) and, once prepared,
// the statement itself. Declare it static next to the SQL text.
struct cached_statement_t {
    const char* sql;
    sqlite3_stmt* stmt;                 // null until first use
    cached_statement_t* next_prepared;  // the chain that finalize_cached_statements walks
};

// One use of a cached statement: prepared at first use, reset and with its bindings cleared when
// the use ends, so that no statement keeps a transaction or a borrowed text alive between uses.
struct statement_use {
    explicit statement_use(cached_statement_t* cached);
    ~statement_use();
    statement_use(const statement_use&) = delete;
    statement_use& operator=(const statement_use&) = delete;

    // Null when g_db is closed or the statement could not be prepared.
    sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    sqlite3_stmt* stmt_;
};

// Runs a cached statement that takes no parameters (BEGIN, COMMIT, a PRAGMA, a SAVEPOINT) once:
// SQLITE_OK when its step finished or gave a row, otherwise the step's result (SQLITE_ERROR when
// it could not be prepared).
int run_cached_statement(cached_statement_t* cached);

// Finalizes every cached statement; they are prepared again on their next use. Called before
// g_db closes.
void finalize_cached_statements(void);
