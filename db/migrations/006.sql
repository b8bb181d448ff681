-- Schema version 5 to 6, run by scripts/init_db.sh inside the upgrade's one transaction, before
-- db/schema.sql. Retention reads old deliveries in the order they were written (their rowid),
-- which is the order of their times, so the index on delivered_at goes: it cost every live
-- delivery an index insert (a fifth of fan-out's throughput) and nothing read it but retention.

DROP INDEX IF EXISTS idx_event_broadcasts_delivered;
PRAGMA user_version = 6;
