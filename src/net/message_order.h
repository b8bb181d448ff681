// The order of each connection's messages while its EVENTs are verified on the pool's threads:
// a connection with an EVENT in the pool holds every later message (any type) behind it and
// handles them in arrival order as verdicts come back, so its OKs leave in that order and a REQ
// after an EVENT sees the event. Reading stops while too much waits (relay_limits.h).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

#include "events/event_refusal.h"
#include "handles.h"

struct lws;
struct per_session_data;

// Takes a client message that must wait for its turn: one that comes while the connection has
// messages waiting, or an EVENT that goes to the pool. text is its NUL-terminated copy (len
// bytes), message its parse (null when it did not parse). True when taken (both then belong
// to the waiting message, and it is handled when its turn comes); false when the caller is to
// handle it now, as with no pool.
bool hold_in_order(struct lws* wsi, per_session_data* pss, malloc_ptr* text, size_t len,
                   json_ptr* message);
// The same for the refusal of a message dropped for its size, whose last piece has passed: true
// when it waits for its turn (dropped is copied), false when the caller is to answer it now.
bool hold_dropped_in_order(per_session_data* pss, const dropped_message_t* dropped);

// Handles the verdicts that have come back from the pool: each connection's messages run as
// far as their turn has come. Called on the service thread inside a pass, when it is woken.
void run_verified_messages(void);
// A closing connection: its waiting messages are dropped (those in the pool are freed when they
// come back).
void forget_waiting_messages(per_session_data* pss);
// Shutdown: lets the pool finish what it holds, stops it and handles every verdict inside a
// pass, so that each EVENT already read is answered. Later messages are checked at once.
void finish_waiting_messages(void);
