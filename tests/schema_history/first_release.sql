-- An earlier db/schema.sql, as commit c74fc38 shipped it; tests/e2e/test_schema_upgrade.cpp upgrades files made with it.
-- The relay's tables. Idempotent: run it on a new file or on an existing one.
-- WAL persists in the file: each autocommit insert syncs once, and readers (an operator's
-- sqlite3 session) do not block the relay, which sets no busy timeout.
PRAGMA journal_mode=WAL;

-- Every stored event, one row per id.
CREATE TABLE IF NOT EXISTS events (
    id TEXT NOT NULL UNIQUE,
    pubkey TEXT,
    created_at INTEGER,
    kind INTEGER,
    event_type TEXT,
    content TEXT,
    sig TEXT,
    tags TEXT,
    received_at INTEGER DEFAULT (strftime('%s', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_events_pubkey_kind_created ON events (pubkey, kind, created_at);
CREATE INDEX IF NOT EXISTS idx_events_kind_created ON events (kind, created_at);
CREATE INDEX IF NOT EXISTS idx_events_created ON events (created_at);

-- The audit trail of subscriptions: a "created" row and a "closed" row each.
CREATE TABLE IF NOT EXISTS subscription_events (
    subscription_id TEXT,
    client_ip TEXT,
    event_type TEXT,
    filter_json TEXT,
    events_sent INTEGER DEFAULT 0,
    ended_at INTEGER DEFAULT NULL,
    logged_at INTEGER DEFAULT (strftime('%s', 'now'))
);

-- One row per live delivery of an event to a subscription.
CREATE TABLE IF NOT EXISTS event_broadcasts (
    event_id TEXT,
    subscription_id TEXT,
    client_ip TEXT,
    delivered_at INTEGER DEFAULT (strftime('%s', 'now'))
);
