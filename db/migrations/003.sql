-- Schema version 2 to 3, run by scripts/init_db.sh inside the upgrade's one transaction, before
-- db/schema.sql. events.seq becomes AUTOINCREMENT, so that a row number is never given twice:
-- a bare INTEGER PRIMARY KEY takes the largest one plus one, and after an operator deletes the
-- newest row the next event took that row's number, which a streamed answer had already
-- counted below its bound and so sent twice. SQLite cannot add AUTOINCREMENT to a table, so
-- events is rebuilt with every seq as it was (event_tags.event_seq refers to them). The two
-- time indexes end in id, the tie-break of every stored query's order, so that a query ordered
-- by (created_at DESC, id) reads its rows in order (the index backwards) instead of sorting each
-- group of equal times.

-- Not fired by DROP TABLE, but made again below on the new table.
DROP TRIGGER IF EXISTS events_drop_tags;

CREATE TABLE events_v3 (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,  -- never given twice, even after the newest row goes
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
INSERT INTO events_v3 (seq, id, pubkey, created_at, kind, event_type, content, sig, tags,
                       received_at)
    SELECT seq, id, pubkey, created_at, kind, event_type, content, sig, tags, received_at
    FROM events ORDER BY seq;
-- idx_events_created and idx_events_kind_created go with it.
DROP TABLE events;
ALTER TABLE events_v3 RENAME TO events;

CREATE INDEX idx_events_kind_created_id ON events (kind, created_at, id DESC);
CREATE INDEX idx_events_created_id ON events (created_at, id DESC);
CREATE INDEX idx_events_pubkey_kind_created_id
    ON events (pubkey, kind, created_at, id);

-- A file from before version 1 has no tag table here (001.sql dropped it); db/schema.sql
-- indexes and fills the empty one this makes.
CREATE TABLE IF NOT EXISTS event_tags (
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at INTEGER,
    event_seq INTEGER NOT NULL
);
CREATE TRIGGER events_drop_tags AFTER DELETE ON events BEGIN
    DELETE FROM event_tags WHERE event_seq = OLD.seq;
END;

-- New rows start above the largest row number the file still names, in events or in a tag
-- row left without its event (whose rows a new event of that number would otherwise take as
-- its own). A number deleted before this upgrade and named nowhere is not known. The copy
-- above left a row of its own here, and SQLite reads one row per table.
DELETE FROM sqlite_sequence WHERE name = 'events';
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'events', used FROM (SELECT max(coalesce((SELECT max(seq) FROM events), 0),
                                           coalesce((SELECT max(event_seq) FROM event_tags), 0))
                                       AS used)
    WHERE used > 0;

PRAGMA user_version = 3;
