// Retention: the rows the relay lets go of with age, in small batches between service passes.
// Audit rows (event_broadcasts, and the subscription_events rows of ended subscriptions) older
// than a number of days, events of listed kinds older than a number of seconds, and, with the
// expiration rule on, events whose expiration has passed. Off unless configured.
#pragma once

#include <cstdint>
#include <vector>

// Events whose kind lies in one of kinds (inclusive ranges; a single kind is first == last)
// and whose created_at is more than seconds before now.
struct retention_kind_range_t {
    int32_t first;
    int32_t last;
};
struct retention_event_rule_t {
    std::vector<retention_kind_range_t> kinds;
    int64_t seconds;
};

struct retention_settings_t {
    // Audit rows older than this many days go: a broadcast row by its delivery time (kept while
    // the subscription it names is open), a subscription's "created" row by its end, a "closed"
    // row by its own time. 0 keeps them all.
    int audit_days;
    std::vector<retention_event_rule_t> events;
};

// The settings in force. Set by apply_relay_config before the relay serves.
extern retention_settings_t g_retention_settings;

// At start-up, once the database is open: says which retention is on and reads the lowered
// batch bound and check interval a test may give (OSTREL_TEST_RETENTION_BATCH_ROWS,
// OSTREL_TEST_RETENTION_CHECK_MS). -1, with an ERROR line, when retention is on and the file
// lacks the indexes its batches read (a file not yet upgraded to schema version 5).
int start_retention(void);

// Called after each service pass, outside its transaction: runs at most one batch of one
// pruning task, when one is due and the last batch lies RETENTION_BATCH_SPACING_MS back, and
// commits it. Returns the milliseconds until the next batch is wanted (a backlog keeps it at the
// spacing), or -1 when no pruning is on. now_ms is a monotonic clock in milliseconds.
int64_t run_retention_when_due(int64_t now_ms);
