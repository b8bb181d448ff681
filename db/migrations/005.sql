-- Schema version 4 to 5, run by scripts/init_db.sh inside the upgrade's one transaction, before
-- db/schema.sql. Retention prunes the audit tables by age in small batches, each of which must
-- find its rows through an index: the time of a delivery, the end of a subscription, the time
-- of a "closed" row, and the open subscriptions whose deliveries are kept. db/schema.sql makes
-- the four indexes; the rows stay as they are.

PRAGMA user_version = 5;
