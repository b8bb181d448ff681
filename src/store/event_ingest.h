// Event ingestion: check, verify, classify and store published events.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "handles.h"

enum event_type_t {
    EVENT_TYPE_REGULAR = 0,
    EVENT_TYPE_REPLACEABLE = 1,
    EVENT_TYPE_EPHEMERAL = 2,
    EVENT_TYPE_ADDRESSABLE = 3,
    EVENT_TYPE_UNKNOWN = 4,
};

// What ingestion made of an event. An int underneath: 0 is a new row, negative a refusal.
enum ingest_result_t {
    INGEST_REFUSED = -1,
    INGEST_STORED = 0,     // a new row, in the pass's open transaction when there is one
    INGEST_DUPLICATE = 1,  // stored and committed before: its OK stands whatever happens now
    // Stored before, by an insert of the pass's open transaction: its OK stands or falls with
    // that transaction's commit, as the original's does.
    INGEST_DUPLICATE_IN_OPEN_TRANSACTION = 2,
    // Accepted but not stored (an ephemeral event with that rule on): it is only broadcast.
    INGEST_LIVE_ONLY = 3,
};

// The checks of an event that need neither the database nor the service thread: the required
// members, then verify_event. reason is null when the event passed, else its OK message;
// missing_member tells which of the two refused it (they log different lines).
struct event_check_t {
    const char* reason;  // static text
    bool missing_member;
    bool refused_early;  // by a rate limit or the write policy, before the checks above
};

// Runs those checks on event, reading it only: safe on any thread while no other thread
// changes the tree. Needs nostr_init.
event_check_t check_event_for_ingest(cJSON* event);

// Ingests the event of an EVENT message. INGEST_STORED (the caller then broadcasts it), one of
// the two duplicates (it is not broadcast again), INGEST_LIVE_ONLY (broadcast, not stored), or
// INGEST_REFUSED; an event without a string id is refused with "Invalid event - no ID" and gets
// no OK. When ok_message is not null it receives the OK message (static text): "" for a new row
// or a live-only event, OK_DUPLICATE for a duplicate, "invalid: <reason>" when the event lacks a
// required member, verification refused it or it has expired, "blocked: <reason>" when an event
// rule refused it (event_rules.h), "error: failed to store event" for every other refusal. When
// stored_tags is not null it receives the tags text stored (or sent live) for the event (null
// when that was "[]"). Keeps no reference to event. When checked is not null it holds
// check_event_for_ingest's verdict on this event, made beforehand (on a verification thread), and
// the checks are not run again.
ingest_result_t handle_event_message(cJSON* event, const char** ok_message = nullptr,
                                     json_text_ptr* stored_tags = nullptr,
                                     const event_check_t* checked = nullptr);

// The work of handle_event_message without its first and last log lines: checks that the six
// required members are present, verifies, classifies, applies the event rules that are on
// (event_rules.h) and inserts. Same result and ok_message;
// INGEST_REFUSED without a log line when g_db is not open or event is null.
ingest_result_t store_event(cJSON* event, const char** ok_message = nullptr,
                            json_text_ptr* stored_tags = nullptr,
                            const event_check_t* checked = nullptr);

// The class of a kind: regular 1, 2, 4-44, 1000-9999; replaceable 0, 3, 10000-19999;
// ephemeral 20000-29999; addressable 30000-39999; unknown otherwise.
event_type_t classify_event_kind(int32_t kind);

// The name stored for a class; "unknown" for a value outside the enumeration.
const char* event_type_to_string(event_type_t type);
