// Pruning in batches between service passes. Each pruning (expired events, audit rows, events
// of retained kinds) is a task that deletes at most a batch of rows through an index and commits
// them; while one has a backlog the loop runs a batch every RETENTION_BATCH_SPACING_MS, so that
// clients' passes come first, and once it has caught up it looks again after its interval.
#include "store/retention.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "events/event_rules.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "relay_settings.h"
#include "store/database.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"

retention_settings_t g_retention_settings = {0, {}};

namespace {

// Broadcast rows after a cursor (a rowid) in the order they were written, which is the order of
// their times, each with whether it is old and whether the subscription it names is open: an
// open "created" row of that id and client address. No index on the time is needed (every
// live delivery would pay for one).
constexpr const char* OLD_BROADCASTS_SQL =
    "SELECT b.rowid, b.delivered_at < ?1, EXISTS (SELECT 1 FROM subscription_events AS s WHERE "
    "s.event_type = 'created' AND s.ended_at IS NULL AND s.subscription_id = b.subscription_id "
    "AND s.client_ip = b.client_ip) FROM event_broadcasts AS b WHERE b.rowid > ?2 "
    "ORDER BY b.rowid LIMIT ?3";
constexpr const char* DELETE_BROADCAST_SQL = "DELETE FROM event_broadcasts WHERE rowid = ?1";
// A "created" row ends with its subscription; a "closed" row is written at the end.
constexpr const char* DELETE_ENDED_SQL =
    "DELETE FROM subscription_events WHERE seq IN (SELECT seq FROM subscription_events WHERE "
    "ended_at < ?1 LIMIT ?2)";
constexpr const char* DELETE_CLOSED_SQL =
    "DELETE FROM subscription_events WHERE seq IN (SELECT seq FROM subscription_events WHERE "
    "event_type = 'closed' AND logged_at < ?1 LIMIT ?2)";
// Events of one kind: the events_drop_tags trigger takes their tag rows, as with every deletion.
constexpr const char* NEXT_KIND_SQL =
    "SELECT min(kind) FROM events WHERE kind >= ?1 AND kind <= ?2";
constexpr const char* DELETE_KIND_SQL =
    "DELETE FROM events WHERE seq IN (SELECT seq FROM events WHERE kind = ?1 AND created_at < ?2 "
    "LIMIT ?3)";
// A batch commits once; SAVEPOINT outside a transaction begins one.
constexpr const char* SAVEPOINT_SQL = "SAVEPOINT retention";
constexpr const char* RELEASE_SQL = "RELEASE retention";
constexpr const char* ROLLBACK_SQL = "ROLLBACK TO retention";
// The indexes the audit batches read; without them each batch would scan its table.
constexpr const char* AUDIT_INDEXES_SQL =
    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
    "('idx_subscription_events_ended', 'idx_subscription_events_closed', "
    "'idx_subscription_events_open')";
constexpr int AUDIT_INDEXES = 3;

cached_statement_t g_old_broadcasts = {OLD_BROADCASTS_SQL, nullptr, nullptr};
cached_statement_t g_delete_broadcast = {DELETE_BROADCAST_SQL, nullptr, nullptr};
cached_statement_t g_delete_ended = {DELETE_ENDED_SQL, nullptr, nullptr};
cached_statement_t g_delete_closed = {DELETE_CLOSED_SQL, nullptr, nullptr};
cached_statement_t g_next_kind = {NEXT_KIND_SQL, nullptr, nullptr};
cached_statement_t g_delete_kind = {DELETE_KIND_SQL, nullptr, nullptr};
cached_statement_t g_savepoint = {SAVEPOINT_SQL, nullptr, nullptr};
cached_statement_t g_release = {RELEASE_SQL, nullptr, nullptr};
cached_statement_t g_rollback = {ROLLBACK_SQL, nullptr, nullptr};

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t EXPIRED_CHECK_INTERVAL_MS = 3600 * 1000;

// What one batch did: the rows deleted, and whether rows are left for another batch.
struct batch_result_t {
    int64_t deleted;
    bool more;
    bool failed;
};

// Where the broadcast batches and the kind batches have got to in their current round.
struct prune_cursor_t {
    int64_t rowid;
    size_t rule;
    size_t range;
    int64_t kind;
};
constexpr prune_cursor_t START_OF_ROUND = {INT64_MIN, 0, 0, INT64_MIN};
prune_cursor_t g_cursor = START_OF_ROUND;

int g_batch_rows = RETENTION_BATCH_ROWS;
int g_event_batch_rows = RETENTION_EVENT_BATCH_ROWS;
int64_t g_check_ms = int64_t{RETENTION_CHECK_INTERVAL_SECONDS} * 1000;

// Runs a bound DELETE ... LIMIT: the rows it deleted, or -1.
int64_t delete_up_to(cached_statement_t* cached, int64_t a, int64_t b, int64_t c = 0) {
    statement_use stmt(cached);
    if (!stmt) return -1;
    const int params = sqlite3_bind_parameter_count(stmt.get());
    sqlite3_bind_int64(stmt.get(), 1, a);
    sqlite3_bind_int64(stmt.get(), 2, b);
    if (params >= 3) sqlite3_bind_int64(stmt.get(), 3, c);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return -1;
    return sqlite3_changes(g_db);
}

batch_result_t expired_batch(int64_t now, int limit) {
    const int deleted = prune_expired_events(now, limit);
    return {std::max(deleted, 0), deleted >= limit, deleted < 0};
}

// Reads up to limit broadcast rows from the cursor and deletes the old ones of ended
// subscriptions. Rows of open subscriptions stay and the cursor passes them, so that each batch
// reads at most limit rows however many of them stay; a round ends at the first row that is not
// old (those after it are younger, short of a clock set back, whose rows wait for a later
// round) or when fewer than limit come back.
batch_result_t broadcast_batch(int64_t now, int limit) {
    std::vector<int64_t> doomed;
    int read = 0;
    bool young = false;
    {
        statement_use stmt(&g_old_broadcasts);
        if (!stmt) return {0, false, true};
        sqlite3_bind_int64(stmt.get(), 1, now - g_retention_settings.audit_days * SECONDS_PER_DAY);
        sqlite3_bind_int64(stmt.get(), 2, g_cursor.rowid);
        sqlite3_bind_int(stmt.get(), 3, limit);
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            if (sqlite3_column_int(stmt.get(), 1) == 0) {
                young = true;
                break;
            }
            read += 1;
            g_cursor.rowid = sqlite3_column_int64(stmt.get(), 0);
            if (sqlite3_column_int(stmt.get(), 2) == 0) doomed.push_back(g_cursor.rowid);
        }
        if (!young && rc != SQLITE_DONE) return {0, false, true};
    }
    for (const int64_t rowid : doomed) {
        if (delete_up_to(&g_delete_broadcast, rowid, 0) < 0) return {0, false, true};
    }
    const bool more = !young && read >= limit;
    if (!more) g_cursor.rowid = INT64_MIN;
    return {static_cast<int64_t>(doomed.size()), more, false};
}

// Ended subscriptions' "created" rows first, then "closed" rows, limit rows in all.
batch_result_t subscription_batch(int64_t now, int limit) {
    const int64_t cutoff = now - g_retention_settings.audit_days * SECONDS_PER_DAY;
    const int64_t ended = delete_up_to(&g_delete_ended, cutoff, limit);
    if (ended < 0) return {0, false, true};
    if (ended >= limit) return {ended, true, false};
    const int64_t closed = delete_up_to(&g_delete_closed, cutoff, limit - ended);
    if (closed < 0) return {ended, false, true};
    return {ended + closed, closed >= limit - ended, false};
}

// The smallest stored kind in [from, last], or INT64_MIN when there is none (-1 on failure in
// *failed).
int64_t next_stored_kind(int64_t from, int64_t last, bool* failed) {
    statement_use stmt(&g_next_kind);
    if (!stmt) {
        *failed = true;
        return INT64_MIN;
    }
    sqlite3_bind_int64(stmt.get(), 1, from);
    sqlite3_bind_int64(stmt.get(), 2, last);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) *failed = true;
    if (rc != SQLITE_ROW || sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) return INT64_MIN;
    return sqlite3_column_int64(stmt.get(), 0);
}

// Walks the rules' kinds that the file holds, one seek each, deleting their old events; a kind
// visited costs one row of the bound, so a batch stays bounded over ranges of many kinds.
batch_result_t kind_batch(int64_t now, int limit) {
    const std::vector<retention_event_rule_t>& rules = g_retention_settings.events;
    int64_t budget = limit;
    int64_t deleted = 0;
    prune_cursor_t& c = g_cursor;
    while (budget > 0 && c.rule < rules.size()) {
        const retention_event_rule_t& rule = rules[c.rule];
        if (c.range >= rule.kinds.size()) {
            c = {c.rowid, c.rule + 1, 0, INT64_MIN};
            continue;
        }
        const retention_kind_range_t range = rule.kinds[c.range];
        bool failed = false;
        const int64_t kind =
            next_stored_kind(std::max<int64_t>(c.kind, range.first), range.last, &failed);
        if (failed) return {deleted, false, true};
        if (kind == INT64_MIN) {
            c = {c.rowid, c.rule, c.range + 1, INT64_MIN};
            continue;
        }
        const int64_t gone = delete_up_to(&g_delete_kind, kind, now - rule.seconds, budget);
        if (gone < 0) return {deleted, false, true};
        deleted += gone;
        if (gone < budget) c.kind = kind + 1;  // this kind is done
        budget -= std::max<int64_t>(gone, 1);
    }
    const bool more = c.rule < rules.size();
    if (!more) c = {c.rowid, 0, 0, INT64_MIN};
    return {deleted, more, false};
}

bool expiration_on() { return g_relay_settings.expiration; }
bool audit_on() { return g_retention_settings.audit_days > 0; }
bool kinds_on() { return !g_retention_settings.events.empty(); }

// One pruning: its batch, and its round so far.
struct prune_task_t {
    const char* what;  // "Pruned %lld <what>"
    bool (*on)();
    batch_result_t (*batch)(int64_t now, int limit);
    bool deletes_events;  // batches of RETENTION_EVENT_BATCH_ROWS, not RETENTION_BATCH_ROWS
    bool hourly;          // looks again after an hour, not after the check interval
    int64_t next_due_ms;  // 0: at the first pass
    int64_t pruned;       // rows deleted in the current round
};

prune_task_t g_tasks[] = {
    {"expired events", expiration_on, expired_batch, true, true, 0, 0},
    {"broadcast rows", audit_on, broadcast_batch, false, false, 0, 0},
    {"subscription rows", audit_on, subscription_batch, false, false, 0, 0},
    {"events of retained kinds", kinds_on, kind_batch, true, false, 0, 0},
};
size_t g_next_task = 0;  // where the search for a due task starts: tasks take turns
int64_t g_last_batch_ms = INT64_MIN / 2;

// Runs one batch of task in its own transaction, committed unsynced: a batch lost to a power
// cut is pruned again. A failed batch is rolled back, logged, and tried again after the task's
// interval.
batch_result_t run_batch(prune_task_t* task, int64_t now, int limit) {
    pass_prefer_unsynced();
    if (run_cached_statement(&g_savepoint) != SQLITE_OK) return {0, false, true};
    batch_result_t result = task->batch(now, limit);
    if (result.failed) {
        log_formatted(log_error, LOG_LINE_SIZE, "Failed to prune %s: %s", task->what,
                      sqlite3_errmsg(g_db));
        run_cached_statement(&g_rollback);
        run_cached_statement(&g_release);
        g_cursor = START_OF_ROUND;  // the rows it passed were not deleted
        result.deleted = 0;
        return result;
    }
    if (run_cached_statement(&g_release) != SQLITE_OK) {
        log_formatted(log_error, LOG_LINE_SIZE, "Failed to prune %s: %s", task->what,
                      sqlite3_errmsg(g_db));
        if (!sqlite3_get_autocommit(g_db)) run_cached_statement(&g_rollback);
        return {0, false, true};
    }
    return result;
}

// Runs a batch of task and moves its round on: another batch soon while rows are left, else
// one line with the round's count and a rest until the next check.
void run_task(prune_task_t* task, int64_t now_ms) {
    const batch_result_t result =
        run_batch(task, static_cast<int64_t>(std::time(nullptr)),
                  task->deletes_events ? g_event_batch_rows : g_batch_rows);
    task->pruned += result.deleted;
    if (result.more && !result.failed) {
        task->next_due_ms = now_ms;
        return;
    }
    if (task->pruned > 0) {
        log_formatted(log_info, LOG_LINE_SIZE, "Pruned %lld %s",
                      static_cast<long long>(task->pruned), task->what);
    }
    task->pruned = 0;
    task->next_due_ms =
        now_ms + (task->hourly ? std::max(EXPIRED_CHECK_INTERVAL_MS, g_check_ms) : g_check_ms);
}

// Reads a lowered bound from the environment: a positive number below *value replaces it.
void read_lowered(const char* name, int64_t* value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    const long long lowered = std::strtoll(text, nullptr, 10);
    if (lowered <= 0 || lowered >= *value) return;
    *value = lowered;
    log_formatted(log_warning, LOG_LINE_SIZE, "Limit lowered for a test: %s=%lld", name, lowered);
}

}  // namespace

int start_retention(void) {
    int64_t rows = RETENTION_BATCH_ROWS;
    read_lowered("OSTREL_TEST_RETENTION_BATCH_ROWS", &rows);
    g_batch_rows = static_cast<int>(rows);
    g_event_batch_rows = std::min(g_batch_rows, RETENTION_EVENT_BATCH_ROWS);
    read_lowered("OSTREL_TEST_RETENTION_CHECK_MS", &g_check_ms);
    const retention_settings_t& s = g_retention_settings;
    if (s.audit_days > 0 || !s.events.empty()) {
        log_formatted(log_info, LOG_LINE_SIZE,
                      "Retention on: audit rows kept %d days (0: always), %zu event rule%s",
                      s.audit_days, s.events.size(), s.events.size() == 1 ? "" : "s");
    }
    if (g_db == nullptr || s.audit_days <= 0) return 0;
    sqlite3_stmt* raw = nullptr;
    int found = -1;
    if (sqlite3_prepare_v2(g_db, AUDIT_INDEXES_SQL, -1, &raw, nullptr) == SQLITE_OK &&
        sqlite3_step(raw) == SQLITE_ROW)
        found = sqlite3_column_int(raw, 0);
    sqlite3_finalize(raw);
    if (found == AUDIT_INDEXES) return 0;
    log_error("Audit retention needs the indexes of schema version 5: run scripts/init_db.sh");
    return -1;
}

int64_t run_retention_when_due(int64_t now_ms) {
    constexpr size_t count = sizeof g_tasks / sizeof g_tasks[0];
    if (g_db == nullptr) return -1;
    if (now_ms - g_last_batch_ms >= RETENTION_BATCH_SPACING_MS) {
        for (size_t i = 0; i < count; ++i) {
            prune_task_t* task = &g_tasks[(g_next_task + i) % count];
            if (!task->on() || task->next_due_ms > now_ms) continue;
            run_task(task, now_ms);
            g_last_batch_ms = now_ms;
            g_next_task = (g_next_task + i + 1) % count;
            break;
        }
    }
    int64_t next = -1;
    for (const prune_task_t& task : g_tasks) {
        if (!task.on()) continue;
        const int64_t due =
            std::max(task.next_due_ms, g_last_batch_ms + RETENTION_BATCH_SPACING_MS);
        next = next < 0 ? std::max<int64_t>(due - now_ms, 0) : std::min(next, due - now_ms);
    }
    return next < 0 ? -1 : std::max<int64_t>(next, 0);
}
