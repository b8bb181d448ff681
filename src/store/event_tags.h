// The tag rows of a stored event: one row in event_tags per tag that filters can select, an
// array whose first two items are strings (name, value), keyed by the event's seq. The relay
// writes them beside its insert of the event, in the same transaction; db/schema.sql derives
// the same rows from events.tags for a file it upgrades.
#pragma once

#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstdint>

// Inserts the tag rows of the event stored as row seq with this created_at; tags is its tags
// array (null or not an array: no rows). Rows that are there already (a file of schema version
// 1 still fills them by a trigger on events) are left as they are. 0 on success, -1 when a
// statement failed, with SQLite's message left on g_db; the rows written before the failure stay in
// the open transaction.
int insert_event_tags(sqlite3_int64 seq, int64_t created_at, const cJSON* tags);
