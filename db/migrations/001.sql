-- Schema version 0 to 1, run by scripts/init_db.sh inside the upgrade's one transaction, before
-- db/schema.sql. Version 0 is every file made before the schema carried a version: events and
-- subscription_events with or without their seq row numbers, and a tag table keyed by event id,
-- by seq, or none at all. Both tables are rebuilt with seq taken from their rowids (which a seq
-- column, where there is one, already equals); the tag table and its triggers, derived from
-- events.tags, are dropped, and db/schema.sql makes them and fills the table again.
DROP TRIGGER IF EXISTS events_fill_tags;
DROP TRIGGER IF EXISTS events_drop_tags;
DROP TABLE IF EXISTS event_tags;

CREATE TABLE events_v1 (
    seq INTEGER PRIMARY KEY,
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
INSERT INTO events_v1 (seq, id, pubkey, created_at, kind, event_type, content, sig, tags,
                       received_at)
    SELECT rowid, id, pubkey, created_at, kind, event_type, content, sig, tags, received_at
    FROM events ORDER BY rowid;
-- Its indexes go with it; db/schema.sql makes them again.
DROP TABLE events;
ALTER TABLE events_v1 RENAME TO events;

CREATE TABLE subscription_events_v1 (
    seq INTEGER PRIMARY KEY,
    subscription_id TEXT,
    client_ip TEXT,
    event_type TEXT,
    filter_json TEXT,
    events_sent INTEGER DEFAULT 0,
    ended_at INTEGER DEFAULT NULL,
    logged_at INTEGER DEFAULT (strftime('%s', 'now'))
);
INSERT INTO subscription_events_v1 (seq, subscription_id, client_ip, event_type, filter_json,
                                    events_sent, ended_at, logged_at)
    SELECT rowid, subscription_id, client_ip, event_type, filter_json, events_sent, ended_at,
           logged_at
    FROM subscription_events ORDER BY rowid;
DROP TABLE subscription_events;
ALTER TABLE subscription_events_v1 RENAME TO subscription_events;

PRAGMA user_version = 1;
