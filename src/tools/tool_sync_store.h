// The local side of `ostrel sync`: the records of the database under a filter, the stored text
// of an event to upload, and fetched events checked and stored as the relay stores them, in
// short transactions that a relay serving the same file waits out.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "handles.h"
#include "negentropy/negentropy.h"

// Opens the database at path as g_db, read-write, with a busy timeout so that this process
// waits for the relay's commits instead of failing. 0, or -1 with *error.
int sync_store_open(const char* path, std::string* error);
void sync_store_close();

// The (created_at, id) records of the stored events that filter_json matches, by the relay's
// own stored-query rules, sorted as the protocol orders them. Events with a negative
// created_at have no place in that order and are left out (*skipped counts them). 0, or -1
// with *error.
int sync_store_records(const cJSON* filter_json, std::vector<neg_record_t>* records,
                       size_t* skipped, std::string* error);

// The stored event with this id as a compact NIP-01 object text. 0, or -1 when it is no longer
// stored (or cannot be read).
int sync_store_event_text(const neg_id_t& id, std::string* text);

// What storing a batch of fetched events came to.
struct sync_store_tally_t {
    size_t stored;   // new rows, or rows already there (stored meanwhile by the relay)
    size_t refused;  // the relay's checks refused them (bad id or signature, a rule)
    size_t failed;   // the database could not take them (a failed write or commit)
};

// Stores the events as the relay would (store_event: members, id, signature, event rules),
// all of them in one transaction that commits before this returns. An event that was stored
// only to be rolled back with a failed transaction counts as failed, not stored.
sync_store_tally_t sync_store_events(std::vector<json_ptr>* events);
