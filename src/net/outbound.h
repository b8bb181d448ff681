// The one sender that every relay message goes through, and the writing of a connection's
// queue (outbound_queue.h) in order as its socket takes the messages.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "net/outbound_queue.h"

struct lws;
struct per_session_data;

// Queues a message made of the parts on wsi's connection, held until the open transaction
// commits when one is open, and asks for a writeable callback. 0 when queued (a message counts
// as sent then), -1 when it could not be queued. A connection past its queue's cap, or the one
// whose client has gone longest without taking a write when all queues together would pass
// their budget (this one too), is closed with a WARNING line. Takes no lock: it runs inside the
// broadcast's hold of the manager's lock.
int send_relay_text(struct lws* wsi, const outbound_part_t* parts, int count, outbound_type_t type);
// Serialises message with cJSON_Print and sends its text as above. The caller keeps ownership
// of message.
int send_relay_message(struct lws* wsi, const cJSON* message,
                       outbound_type_t type = OUTBOUND_PLAIN);

// Writes wsi's queued messages while the socket takes them, up to the first one still held;
// then lets a streaming stored answer refill the queue, or, on a connection that is going away
// whose queue has gone out, writes the close frame. Called on its writeable callback.
void write_queued_messages(struct lws* wsi);

// Ends the wait of the messages of transaction mark on a connection's queue: when the
// transaction failed, each OK it held becomes a refusal and each live delivery is dropped.
void outbound_settle(per_session_data* pss, uint64_t mark, bool failed);

// Keeps the list of open connections, and takes a closing one off the list that the budget of
// all queues chooses from.
void outbound_register_connection(per_session_data* pss);
void outbound_unregister_connection(per_session_data* pss);

// Drops the connection's backlog, queues nothing more for it and has the library close it on
// its next timeout check (this may run inside a callback of this or another connection). Its
// stored answers stop when they see it closing and are freed with the connection, not here: the
// connection's own answer may be the caller.
void close_connection(per_session_data* pss);

// Shutdown: the connection closes with 1001 (going away) once its queued messages have gone
// out; its stored answers add nothing more. outbound_go_away_all does so for every open
// connection and gives their count.
void outbound_go_away(per_session_data* pss);
int outbound_go_away_all(void);
// Has the connection close with code and reason (static text, at most 123 bytes) once its
// queued messages have gone out, as a relay that stops does with 1001.
constexpr int CLOSE_POLICY_VIOLATION = 1008;
void outbound_close_with(per_session_data* pss, int code, const char* reason);
// True while any connection is open (established and not yet closed).
bool outbound_connections_open(void);
