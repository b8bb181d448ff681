// The event rules an operator turns on (relay_settings.h), as ingestion applies them:
// replaceable and addressable events keep one version per key, ephemeral events go live only,
// deletion requests (kind 5) delete their author's events and are remembered, and events whose
// expiration tag has passed are refused and pruned. With every rule off nothing here reads or
// writes the database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "events/event_members.h"
#include "store/event_ingest.h"

// The OK reasons of the rules' refusals.
constexpr const char* OK_EXPIRED = "invalid: event has expired";
constexpr const char* OK_NEWER_VERSION_STORED = "blocked: a newer version of this event is stored";
constexpr const char* OK_DELETED = "blocked: this event was deleted by its author";
constexpr const char* OK_ADDRESS_DELETED =
    "blocked: its author deleted this address at or after this event's created_at";

// What the checks before an insert found out: the rows that the event, once stored, replaces.
struct event_rule_plan_t {
    std::vector<sqlite3_int64> replaced;  // seqs of older versions of the event's key
};

enum rule_verdict_t { RULE_ACCEPT, RULE_REFUSE, RULE_FAILED };

// The refusal that needs no database: OK_EXPIRED when expiration is on and the event's
// expiration time is now or earlier; null otherwise.
const char* event_rule_refusal(const event_members_t& m);

// True when the event is only sent live (ephemeral events with that rule on).
bool event_rule_live_only(event_type_t type);

// Checks the rules that read stored rows, in the insert's transaction, before the insert: a
// deleted id or address, a newer stored version. RULE_ACCEPT with plan filled, RULE_REFUSE with
// *reason set to the OK text, or RULE_FAILED when a read failed (logged; the caller refuses the
// event as not stored).
rule_verdict_t check_event_rules(const event_members_t& m, event_type_t type,
                                 event_rule_plan_t* plan, const char** reason);

// After the event's new row and tag rows are written, in the same transaction: deletes the
// versions it replaces and, for a deletion request, what it deletes, and remembers that. 0, or
// -1 when a write failed (logged; the caller rolls the transaction back).
int apply_event_rules(const event_members_t& m, event_type_t type, const event_rule_plan_t& plan);

// At start-up, once the database is open: says which rules are on, and prunes the older
// versions of replaced keys that the file holds (expired events go in retention.h's batches,
// from the first service pass on). -1, with an ERROR line, when deletion is on and the file
// lacks its tables (a file not yet upgraded).
int start_event_rules(void);

// Deletes at most limit stored events whose expiration is at or before now, when expiration is
// on: the rows deleted (0 with the rule off), or -1 when the statement failed. One batch of
// retention.h's, which calls it between service passes and logs.
int prune_expired_events(int64_t now, int limit);

// The earliest expiration time among the event's ["expiration", "<digits>", ...] tags (values
// past the range of int64_t count as its largest); 0 when it has none.
int64_t event_expiration(const cJSON* tags);
