-- An earlier db/schema.sql, as commit 4279b0d shipped it; tests/e2e/test_schema_upgrade.cpp upgrades files made with it.
-- The relay's tables at schema version 5 (PRAGMA user_version), in one transaction: makes a
-- new database, and leaves a file already at version 5 as it is. A file of another version is
-- refused; scripts/init_db.sh (make run, make test) upgrades an earlier one with
-- db/migrations/NNN.sql and then this file, in one transaction.
-- WAL persists in the file: each autocommit insert syncs once, and readers (an operator's
-- sqlite3 session) do not block the relay; another writer (ostrel import) makes it wait for the
-- write lock, at most 250 ms.
.bail on
PRAGMA journal_mode=WAL;
-- A savepoint, not BEGIN, so that init_db.sh can run this file inside its upgrade transaction.
SAVEPOINT schema;

-- The file must be new (no tables, version 0) or at this version.
CREATE TEMP TABLE schema_check (usable INTEGER);
CREATE TEMP TRIGGER schema_check_refuses BEFORE INSERT ON schema_check WHEN NOT NEW.usable BEGIN
    SELECT RAISE(ABORT, 'db/schema.sql: the file has another schema version; run scripts/init_db.sh');
END;
INSERT INTO schema_check
    SELECT user_version = 5
           OR (user_version = 0 AND NOT EXISTS (SELECT 1 FROM main.sqlite_master
                                                WHERE type = 'table' AND name = 'events'))
    FROM pragma_user_version;
DROP TABLE schema_check;

-- Every stored event, one row per id.
CREATE TABLE IF NOT EXISTS events (
    -- The row's number: unlike a bare rowid it survives VACUUM, and AUTOINCREMENT never gives
    -- it twice, so an event stored after a streamed answer began, even one stored after the
    -- newest row was deleted, numbers above the answer's bound.
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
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
-- Read backwards, in the order of stored queries (newest first, then id), so that a query by
-- kinds or by time alone reads its rows in order and stops at its limit, whatever the number of
-- events of one created_at. Stored forwards, new rows land at the right end, where SQLite
-- fills pages almost whole (created_at DESC would put them at the left end, half full).
CREATE INDEX IF NOT EXISTS idx_events_kind_created_id ON events (kind, created_at, id DESC);
CREATE INDEX IF NOT EXISTS idx_events_created_id ON events (created_at, id DESC);
-- Stored queries by authors order and cut their candidates inside this index alone: it holds
-- the sort key (created_at, then id) of every row of an author.
CREATE INDEX IF NOT EXISTS idx_events_pubkey_kind_created_id
    ON events (pubkey, kind, created_at, id);

-- One row per event tag that filters can select: an array whose first two items are strings
-- (name, value). The relay writes them beside its insert into events, in the same transaction;
-- keyed by the event's seq, so a tag query reaches its events by row number.
CREATE TABLE IF NOT EXISTS event_tags (
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at INTEGER,
    event_seq INTEGER NOT NULL
);
-- Covering: a tag query finds its events' row numbers in the index alone.
CREATE INDEX IF NOT EXISTS idx_event_tags_lookup ON event_tags (name, value, created_at, event_seq);
CREATE INDEX IF NOT EXISTS idx_event_tags_event ON event_tags (event_seq);

-- The tags of a file whose tag table is new (one made before the table had its present key,
-- whose rows the migration dropped), derived from events.tags as the relay derives them; tags
-- text that is not a JSON array gives no rows. Only into an empty table, so that no tag is
-- entered twice.
INSERT INTO event_tags (name, value, created_at, event_seq)
    SELECT json_extract(t.value, '$[0]'), json_extract(t.value, '$[1]'), e.created_at, e.seq
    FROM events AS e, json_each(CASE WHEN json_valid(e.tags) AND json_type(e.tags) = 'array'
                                     THEN e.tags ELSE '[]' END) AS t
    WHERE NOT EXISTS (SELECT 1 FROM event_tags)
      AND t.type = 'array' AND json_type(t.value, '$[0]') = 'text'
      AND json_type(t.value, '$[1]') = 'text';
-- A deleted event (an operator's DELETE) takes its tag rows with it.
CREATE TRIGGER IF NOT EXISTS events_drop_tags AFTER DELETE ON events BEGIN
    DELETE FROM event_tags WHERE event_seq = OLD.seq;
END;

-- What deletion requests (kind 5) deleted, kept so that it is refused when sent again: an
-- event id, for its author only (the id commits to the pubkey)...
CREATE TABLE IF NOT EXISTS deleted_events (
    id TEXT PRIMARY KEY,
    pubkey TEXT NOT NULL,
    deleted_at INTEGER DEFAULT (strftime('%s', 'now'))
);
-- ... and an address (pubkey, kind, d tag; d is '' for replaceable kinds), whose versions
-- created up to deleted_until are refused.
CREATE TABLE IF NOT EXISTS deleted_addresses (
    pubkey TEXT NOT NULL,
    kind INTEGER NOT NULL,
    d TEXT NOT NULL,
    deleted_until INTEGER NOT NULL,
    PRIMARY KEY (pubkey, kind, d)
);

-- The audit trail of subscriptions: a "created" row and a "closed" row each.
CREATE TABLE IF NOT EXISTS subscription_events (
    seq INTEGER PRIMARY KEY,  -- an open subscription updates its own row by this number
    subscription_id TEXT,
    client_ip TEXT,
    event_type TEXT,
    filter_json TEXT,
    events_sent INTEGER DEFAULT 0,
    ended_at INTEGER DEFAULT NULL,
    logged_at INTEGER DEFAULT (strftime('%s', 'now'))
);
-- Retention's batches (src/store/retention.cpp) find the rows of ended subscriptions by age: a
-- "created" row by its end, a "closed" row by its own time; and the open subscriptions, whose
-- deliveries are kept, by id and client address.
CREATE INDEX IF NOT EXISTS idx_subscription_events_ended ON subscription_events (ended_at)
    WHERE ended_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_subscription_events_closed ON subscription_events (logged_at)
    WHERE event_type = 'closed';
CREATE INDEX IF NOT EXISTS idx_subscription_events_open
    ON subscription_events (subscription_id, client_ip)
    WHERE event_type = 'created' AND ended_at IS NULL;

-- One row per live delivery of an event to a subscription.
CREATE TABLE IF NOT EXISTS event_broadcasts (
    event_id TEXT,
    subscription_id TEXT,
    client_ip TEXT,
    delivered_at INTEGER DEFAULT (strftime('%s', 'now'))
);
-- Retention's batches read old deliveries in this order.
CREATE INDEX IF NOT EXISTS idx_event_broadcasts_delivered ON event_broadcasts (delivered_at);

PRAGMA user_version = 5;
RELEASE schema;
