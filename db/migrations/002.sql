-- Schema version 1 to 2, run by scripts/init_db.sh inside the upgrade's one transaction, before
-- db/schema.sql. The relay now writes an event's tag rows itself, beside its insert, so the
-- trigger that derived them from events.tags on every insert goes; the rows it wrote stay as
-- they are. The index on (pubkey, kind, created_at) goes too: it is the first three columns of
-- idx_events_pubkey_kind_created_id, which serves every query it served.
DROP TRIGGER IF EXISTS events_fill_tags;
DROP INDEX IF EXISTS idx_events_pubkey_kind_created;

PRAGMA user_version = 2;
