// One transaction per service pass, and the messages held until it commits. The durability of
// a commit follows what it holds: with an event it is synced before the OK leaves; with audit
// rows only it is committed unsynced (NORMAL), which WAL keeps consistent after a power loss,
// losing at most the last such commits. While the sync thread runs (wal_sync.h), an event's
// commit is unsynced too and its messages wait for that thread's sync of the WAL instead, so the
// service thread does not wait for the disk; the messages of later transactions wait behind
// them, since they may tell of the events (a stored answer, a duplicate's OK).
#include "store/service_pass.h"

#include <libwebsockets.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "metrics.h"
#include "net/outbound.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "store/database.h"
#include "store/statement_cache.h"
#include "store/wal_sync.h"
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

// A transaction's share of the page cache: a row changed for every four of its pages (a stored
// event changes about five rows and dirties about ten pages), the file's pages being SQLite's
// default 4 KiB.
constexpr int CACHE_PAGES_PER_ROW = 4;
constexpr int PAGE_KIB = 4;

constexpr int64_t rows_for_cache(int cache_kib) {
    return std::max<int64_t>(1, cache_kib / PAGE_KIB / CACHE_PAGES_PER_ROW);
}

struct pass_state_t {
    bool in_pass;              // between service_pass_begin and service_pass_end
    bool open;                 // a transaction of ours is open
    bool holds_event;          // it holds an event insert
    int synced;                // synchronous of sync_db: 1 FULL, 0 NORMAL, -1 not known
    sqlite3* sync_db;          // the connection that synced describes
    uint64_t txn;              // the open transaction's number, or the last one's
    uint64_t failed_txn;       // the last transaction that was rolled back
    uint64_t released;         // the messages of every transaction up to this one may leave
    uint64_t sync_asked;       // the newest transaction whose sync was asked for
    int64_t changes_at_begin;  // sqlite3_total_changes64 when the open transaction began
    int64_t max_rows;          // rows it may change before an event's write commits it first
    per_session_data* held;    // connections holding messages not yet released
    // What the open transaction holds for the metrics, counted when it commits.
    uint64_t counted[COMMITTED_KINDS];
};

pass_state_t g_pass = {
    false,   false, false, -1, nullptr, 0, 0, 0, 0, 0, rows_for_cache(DATABASE_CACHE_KIB),
    nullptr, {}};

// A transaction that has ended but whose messages still wait: for the sync of its events, or
// behind an earlier one. Those that need no sync of their own, one after another, share one
// entry under the newest's number.
struct awaiting_t {
    uint64_t txn;
    bool needs_sync;
    uint64_t counted[COMMITTED_KINDS];  // what it holds for the metrics, counted when released
};

// Oldest first, in a ring.
struct awaiting_ring_t {
    awaiting_t entries[AWAITING_SYNC_TRANSACTIONS];
    size_t first;
    size_t count;
};

awaiting_ring_t g_awaiting = {};

awaiting_t& awaiting_at(size_t i) {
    return g_awaiting.entries[(g_awaiting.first + i) % AWAITING_SYNC_TRANSACTIONS];
}

// Events are synced before their OK: by the commit itself, or by the sync thread after it. A
// commit of audit rows alone need not wait for the disk.
void set_durability(bool sync) {
    if (sync && wal_sync_running()) sync = false;
    if (g_pass.sync_db == g_db && g_pass.synced == (sync ? 1 : 0)) return;
    const bool set = run_cached_statement(sync ? &g_sync_full : &g_sync_normal) == SQLITE_OK;
    g_pass.sync_db = g_db;
    g_pass.synced = set ? (sync ? 1 : 0) : -1;
}

// Settles the held connections' messages of transaction txn as failed: refusals in place of
// its OKs, its live deliveries dropped.
void settle_failed_messages(uint64_t txn) {
    for (per_session_data* pss = g_pass.held; pss != nullptr; pss = pss->held_next)
        outbound_settle(pss, txn, true);
}

// Lets the messages of every transaction up to txn leave: each held connection gets a
// writeable callback, and those that hold nothing later are no longer held.
void release_through(uint64_t txn) {
    g_pass.released = txn;
    per_session_data* pss = g_pass.held;
    while (pss != nullptr) {
        per_session_data* next = pss->held_next;
        lws_callback_on_writable(pss->wsi);
        if (pss->held_mark <= txn) pass_forget_connection(pss);
        pss = next;
    }
}

void count_committed(const uint64_t (&counted)[COMMITTED_KINDS]) {
    for (int kind = 0; kind < COMMITTED_KINDS; ++kind)
        metrics_count_committed(static_cast<committed_count_t>(kind), counted[kind]);
}

// The ERROR line for transactions whose events were committed but could not be synced.
void log_unsynced_events(int error) {
    log_formatted(log_error, LOG_LINE_SIZE, "Failed to sync stored events: %s",
                  std::strerror(error));
}

// Releases the transactions whose syncs have finished, and those behind them that wait for no
// sync; a transaction whose sync failed is settled as failed first.
void release_synced() {
    const wal_sync_result_t result = wal_sync_take();
    metrics_merge(&g_metrics.wal_sync_seconds, result.durations);
    if (result.error != 0) log_unsynced_events(result.error);
    uint64_t released = g_pass.released;
    while (g_awaiting.count > 0) {
        awaiting_t& front = awaiting_at(0);
        if (front.needs_sync && front.txn > result.done) break;
        if (front.needs_sync && front.txn > result.failed_after &&
            front.txn <= result.failed_through) {
            metrics_count_commit_failed();
            settle_failed_messages(front.txn);
        } else {
            count_committed(front.counted);
        }
        released = front.txn;
        g_awaiting.first = (g_awaiting.first + 1) % AWAITING_SYNC_TRANSACTIONS;
        g_awaiting.count -= 1;
    }
    if (released != g_pass.released) release_through(released);
}

// Adds the transaction that just ended to the ring. A full ring waits for the syncs asked for.
void await_transaction(bool needs_sync) {
    if (g_awaiting.count == AWAITING_SYNC_TRANSACTIONS) {
        wal_sync_wait(g_pass.sync_asked);
        release_synced();
    }
    if (!needs_sync && g_awaiting.count > 0 && !awaiting_at(g_awaiting.count - 1).needs_sync) {
        awaiting_t& last = awaiting_at(g_awaiting.count - 1);
        last.txn = g_pass.txn;
        for (int kind = 0; kind < COMMITTED_KINDS; ++kind)
            last.counted[kind] += g_pass.counted[kind];
    } else {
        awaiting_t& entry = awaiting_at(g_awaiting.count);
        entry.txn = g_pass.txn;
        entry.needs_sync = needs_sync;
        for (int kind = 0; kind < COMMITTED_KINDS; ++kind)
            entry.counted[kind] = g_pass.counted[kind];
        g_awaiting.count += 1;
    }
    if (needs_sync) {
        g_pass.sync_asked = g_pass.txn;
        wal_sync_request(g_pass.txn);
    }
}

// The entry that releases transaction txn: the first one of its number or newer.
awaiting_t* awaiting_entry_of(uint64_t txn) {
    for (size_t i = 0; i < g_awaiting.count; ++i)
        if (awaiting_at(i).txn >= txn) return &awaiting_at(i);
    return nullptr;
}

void end_transaction(bool failed) {
    g_pass.open = false;
    const bool needs_sync = !failed && g_pass.holds_event && wal_sync_running();
    g_pass.holds_event = false;
    if (failed) {
        metrics_count_commit_failed();
        g_pass.failed_txn = g_pass.txn;
        forget_rolled_back_transaction(g_pass.txn);
        settle_failed_messages(g_pass.txn);
        for (uint64_t& counted : g_pass.counted) counted = 0;
    }
    if (needs_sync || g_awaiting.count > 0) {
        await_transaction(needs_sync);
    } else {
        count_committed(g_pass.counted);
        release_through(g_pass.txn);
    }
    for (uint64_t& counted : g_pass.counted) counted = 0;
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
    // committed before an event's begins, synced. A transaction that has changed its share of
    // rows is committed before the next event's: its dirty pages must stay within the page
    // cache, or SQLite spills them into the WAL before the commit, writes them again at the
    // commit and then reads back and rewrites the header of every frame after the first one
    // spilled (their checksums change), two more system calls a frame.
    if (g_pass.open && kind == PASS_WRITE_EVENT &&
        (!g_pass.holds_event ||
         sqlite3_total_changes64(g_db) - g_pass.changes_at_begin >= g_pass.max_rows))
        commit_open_transaction();
    if (!g_pass.open) {
        if (!sqlite3_get_autocommit(g_db)) return;
        set_durability(kind == PASS_WRITE_EVENT);
        if (run_cached_statement(&g_begin) != SQLITE_OK) return;
        g_pass.open = true;
        g_pass.txn += 1;
        g_pass.changes_at_begin = sqlite3_total_changes64(g_db);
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
    } else if (pass_transaction_failed(txn)) {
        return;
    } else if (awaiting_t* entry = txn > g_pass.released ? awaiting_entry_of(txn) : nullptr) {
        entry->counted[kind] += 1;
    } else {
        metrics_count_committed(kind, 1);
    }
}

void pass_prefer_unsynced(void) {
    if (g_db != nullptr && !g_pass.open && sqlite3_get_autocommit(g_db)) set_durability(false);
}

uint64_t pass_message_mark(void) { return g_pass.open ? g_pass.txn : 0; }

uint64_t pass_hold_mark(void) {
    if (g_pass.open) return g_pass.txn;
    return g_awaiting.count > 0 ? awaiting_at(g_awaiting.count - 1).txn : 0;
}

bool pass_transaction_failed(uint64_t txn) { return txn != 0 && txn == g_pass.failed_txn; }

bool pass_message_held(uint64_t mark) { return mark != 0 && mark > g_pass.released; }

void pass_hold_connection(per_session_data* pss, uint64_t mark) {
    if (pss == nullptr) return;
    if (mark > pss->held_mark) pss->held_mark = mark;
    if (pss->held) return;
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
    pss->held_mark = 0;
}

void pass_fit_transactions_to_cache(int cache_kib) { g_pass.max_rows = rows_for_cache(cache_kib); }

int service_pass_start_syncing(void (*wake)(void), wal_sync_fn sync) {
    if (g_db == nullptr || g_pass.open) return -1;
    return wal_sync_start(g_db, wake, sync);
}

void service_pass_take_syncs(void) {
    if (g_awaiting.count > 0) release_synced();
}

void service_pass_stop_syncing(void) {
    if (!wal_sync_running()) return;
    wal_sync_wait(g_pass.sync_asked);
    release_synced();
    wal_sync_stop();
    g_pass.sync_db = nullptr;  // event commits sync themselves again
}
