-- An earlier db/schema.sql, as commit c5a6a21 shipped it; tests/e2e/test_schema_upgrade.cpp upgrades files made with it.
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
-- Stored queries by authors order and cut their candidates inside this index alone: it holds
-- the sort key (created_at, then id) of every row of an author.
CREATE INDEX IF NOT EXISTS idx_events_pubkey_kind_created_id
    ON events (pubkey, kind, created_at, id);

-- One row per event tag that filters can select: an array whose first two items are strings
-- (name, value). Filled by the trigger below, so the relay's one insert into events stays as
-- it is; keyed by the event id, which, unlike the rowid of events, survives VACUUM.
CREATE TABLE IF NOT EXISTS event_tags (
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at INTEGER,
    event_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_event_tags_name_value ON event_tags (name, value, created_at);
CREATE INDEX IF NOT EXISTS idx_event_tags_event ON event_tags (event_id);

-- Tags of the events stored before the tag table existed: only on the run that adds the
-- trigger, in one transaction with it, so that no tag is entered twice.
BEGIN;
INSERT INTO event_tags (name, value, created_at, event_id)
    SELECT json_extract(t.value, '$[0]'), json_extract(t.value, '$[1]'), e.created_at, e.id
    FROM events AS e, json_each(CASE WHEN json_valid(e.tags) AND json_type(e.tags) = 'array'
                                     THEN e.tags ELSE '[]' END) AS t
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'trigger'
                                                    AND name = 'events_fill_tags')
      AND t.type = 'array' AND json_type(t.value, '$[0]') = 'text'
      AND json_type(t.value, '$[1]') = 'text';
-- Tags text that is not a JSON array gives no rows (and never fails the insert).
CREATE TRIGGER IF NOT EXISTS events_fill_tags AFTER INSERT ON events BEGIN
    INSERT INTO event_tags (name, value, created_at, event_id)
        SELECT json_extract(t.value, '$[0]'), json_extract(t.value, '$[1]'), NEW.created_at,
               NEW.id
        FROM json_each(CASE WHEN json_valid(NEW.tags) AND json_type(NEW.tags) = 'array'
                            THEN NEW.tags ELSE '[]' END) AS t
        WHERE t.type = 'array' AND json_type(t.value, '$[0]') = 'text'
          AND json_type(t.value, '$[1]') = 'text';
END;
CREATE TRIGGER IF NOT EXISTS events_drop_tags AFTER DELETE ON events BEGIN
    DELETE FROM event_tags WHERE event_id = OLD.id;
END;
COMMIT;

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
