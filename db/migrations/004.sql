-- Schema version 3 to 4, run by scripts/init_db.sh inside the upgrade's one transaction, before
-- db/schema.sql. Deletion requests are remembered: deleted_events (an author's deleted ids) and
-- deleted_addresses (an author's deleted addresses, up to a time), so that a relay honouring
-- them refuses what was deleted when it is sent again. Both are new and start empty; the
-- events a file holds stay as they are. db/schema.sql makes the tables.

PRAGMA user_version = 4;
