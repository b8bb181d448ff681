// One transaction per service pass, and the messages held until it commits. The durability of
// a commit follows what it holds: with an event it is synced (synchronous FULL) before the OK
// leaves; with audit rows only it is committed unsynced (NORMAL), which WAL keeps consistent
// after a power loss, losing at most the last such commits.
#include "store/service_pass.h"

#include <libwebsockets.h>
#include <sqlite3.h>

#include "metrics.h"
#include "net/outbound.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "store/database.h"
#include "store/statement_cache.h"
#include "subscriptions/subscription_manager.h"

namespace {

// IMMEDIATE takes the write lock at once, waiting through the busy handler while another writer
// (an import) holds it. A deferred BEGIN would take it at the first write, and when a read came
// first (the event rules' lookups) a commit of the other writer in between would fail that write
// at once (SQLITE_BUSY_SNAPSHOT), without waiting.
constexpr const char* BEGIN_SQL = "BEGIN IMMEDIATE";
constexpr const char* COMMIT_SQL = "COMMIT";
constexpr const char* ROLLBACK_SQL = "ROLLBACK";
constexpr const char* SYNC_FULL_SQL = "PRAGMA synchronous = FULL";
constexpr const char* SYNC_NORMAL_SQL = "PRAGMA synchronous = NORMAL";

cached_statement_t g_begin = {BEGIN_SQL, nullptr, nullptr};
cached_statement_t g_commit = {COMMIT_SQL, nullptr, nullptr};
cached_statement_t g_rollback = {ROLLBACK_SQL, nullptr, nullptr};
cached_statement_t g_sync_full = {SYNC_FULL_SQL, nullptr, nullptr};
cached_statement_t g_sync_normal = {SYNC_NORMAL_SQL, nullptr, nullptr};

struct pass_state_t {
    bool in_pass;            // between service_pass_begin and service_pass_end
    bool open;               // a transaction of ours is open
    bool holds_event;        // it holds an event insert
    int synced;              // synchronous of sync_db: 1 FULL, 0 NORMAL, -1 not known
    sqlite3* sync_db;        // the connection that synced describes
    uint64_t txn;            // the open transaction's number, or the last one's
    uint64_t failed_txn;     // the last transaction that was rolled back
    per_session_data* held;  // connections holding messages of the open transaction
    // What the open transaction holds for the metrics, counted when it commits.
    uint64_t counted[COMMITTED_KINDS];
};

pass_state_t g_pass = {false, false, false, -1, nullptr, 0, 0, nullptr, {}};

// Events are synced before their OK; a commit of audit rows alone need not wait for the disk.
void set_durability(bool sync) {
    if (g_pass.sync_db == g_db && g_pass.synced == (sync ? 1 : 0)) return;
    const bool set = run_cached_statement(sync ? &g_sync_full : &g_sync_normal) == SQLITE_OK;
    g_pass.sync_db = g_db;
    g_pass.synced = set ? (sync ? 1 : 0) : -1;
}

// Releases the messages of the transaction that just ended: each held connection gets its
// queue settled (refusals in place of OKs when it failed) and a writeable callback.
void settle_held_connections(bool failed) {
    while (per_session_data* pss = g_pass.held) {
        g_pass.held = pss->held_next;
        pss->held_next = nullptr;
        pss->held_prev = nullptr;
        pss->held = 0;
        outbound_settle(pss, g_pass.txn, failed);
        lws_callback_on_writable(pss->wsi);
    }
}

void end_transaction(bool failed) {
    g_pass.open = false;
    g_pass.holds_event = false;
    for (int kind = 0; kind < COMMITTED_KINDS; ++kind) {
        if (!failed)
            metrics_count_committed(static_cast<committed_count_t>(kind), g_pass.counted[kind]);
        g_pass.counted[kind] = 0;
    }
    if (failed) {
        metrics_count_commit_failed();
        g_pass.failed_txn = g_pass.txn;
        forget_rolled_back_transaction(g_pass.txn);
    }
    settle_held_connections(failed);
}

// The ERROR line for a transaction whose events are lost, with SQLite's reason.
void log_lost_events() {
    log_formatted(log_error, LOG_LINE_SIZE, "Failed to commit stored events: %s",
                  sqlite3_errmsg(g_db));
}

// True when SQLite ended the open transaction by itself: its writes are gone.
bool rolled_back_by_sqlite() {
    return g_pass.open && g_db != nullptr && sqlite3_get_autocommit(g_db) != 0;
}

// Commits the open transaction; on failure rolls it back with one ERROR line. A transaction
// that SQLite ended already is settled as lost without a COMMIT, whose error ("no transaction
// is active") would hide the reason.
void commit_open_transaction() {
    if (!g_pass.open || pass_check_rolled_back()) return;
    const int64_t started = metrics_now_ns();
    const int rc = run_cached_statement(&g_commit);
    metrics_observe(&g_metrics.commit_seconds, metrics_now_ns() - started);
    if (rc == SQLITE_OK) {
        end_transaction(false);
        return;
    }
    log_lost_events();
    if (!sqlite3_get_autocommit(g_db)) run_cached_statement(&g_rollback);
    end_transaction(true);
}

}  // namespace

void service_pass_begin(void) { g_pass.in_pass = true; }

void service_pass_end(void) {
    commit_open_transaction();
    g_pass.in_pass = false;
}

void pass_write_begin(pass_write_t kind) {
    if (g_db == nullptr) return;
    // A rollback that no check caught must not let this write run in autocommit under the
    // lost transaction's mark.
    pass_check_rolled_back();
    if (!g_pass.in_pass) {
        // An event written on its own commits at once and is synced as one.
        if (kind == PASS_WRITE_EVENT) set_durability(true);
        return;
    }
    // SQLite takes the setting when a transaction begins, so a transaction of audit rows is
    // committed before an event's begins, synced.
    if (g_pass.open && kind == PASS_WRITE_EVENT && !g_pass.holds_event) commit_open_transaction();
    if (!g_pass.open) {
        if (!sqlite3_get_autocommit(g_db)) return;
        set_durability(kind == PASS_WRITE_EVENT);
        if (run_cached_statement(&g_begin) != SQLITE_OK) return;
        g_pass.open = true;
        g_pass.txn += 1;
    }
    if (kind == PASS_WRITE_EVENT) g_pass.holds_event = true;
}

void pass_write_failed(pass_write_t kind) {
    if (!rolled_back_by_sqlite()) return;
    if (kind == PASS_WRITE_AUDIT && g_pass.holds_event) log_lost_events();
    end_transaction(true);
}

bool pass_check_rolled_back(void) {
    if (!rolled_back_by_sqlite()) return false;
    if (g_pass.holds_event) log_lost_events();
    end_transaction(true);
    return true;
}

void pass_roll_back(void) {
    if (g_db == nullptr) return;
    if (!sqlite3_get_autocommit(g_db)) run_cached_statement(&g_rollback);
    if (g_pass.open) end_transaction(true);
}

int pass_commit_events(void) {
    if (g_pass.open && g_pass.holds_event) commit_open_transaction();
    return g_pass.open && g_pass.holds_event ? -1 : 0;
}

void pass_count_on_commit(uint64_t txn, committed_count_t kind) {
    if (txn != 0 && g_pass.open && txn == g_pass.txn) {
        g_pass.counted[kind] += 1;
    } else if (!pass_transaction_failed(txn)) {
        metrics_count_committed(kind, 1);
    }
}

void pass_prefer_unsynced(void) {
    if (g_db != nullptr && !g_pass.open && sqlite3_get_autocommit(g_db)) set_durability(false);
}

uint64_t pass_message_mark(void) { return g_pass.open ? g_pass.txn : 0; }

bool pass_transaction_failed(uint64_t txn) { return txn != 0 && txn == g_pass.failed_txn; }

bool pass_message_held(uint64_t mark) { return mark != 0 && g_pass.open && mark == g_pass.txn; }

void pass_hold_connection(per_session_data* pss) {
    if (pss == nullptr || pss->held) return;
    pss->held = 1;
    pss->held_prev = nullptr;
    pss->held_next = g_pass.held;
    if (g_pass.held != nullptr) g_pass.held->held_prev = pss;
    g_pass.held = pss;
}

void pass_forget_connection(per_session_data* pss) {
    if (pss == nullptr || !pss->held) return;
    if (pss->held_prev != nullptr) {
        pss->held_prev->held_next = pss->held_next;
    } else {
        g_pass.held = pss->held_next;
    }
    if (pss->held_next != nullptr) pss->held_next->held_prev = pss->held_prev;
    pss->held_next = nullptr;
    pss->held_prev = nullptr;
    pss->held = 0;
}
