// Negentropy sessions (NIP-77): NEG-OPEN loads the (created_at, id) of the stored events that
// its filter matches, once, and answers the initial message; each NEG-MSG is answered over those
// records; NEG-CLOSE, a NEG-ERR, an idle time-out or the connection's close ends the session.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

struct lws;
struct per_session_data;

// The refusals a client sees, as NEG-ERR reasons.
constexpr const char* NEG_ERR_IDLE = "closed: the session was idle for too long";
constexpr const char* NEG_ERR_NO_SESSION = "closed: no open negentropy session with this id";

// ["NEG-OPEN", id, filter, hex]. An id open on the connection is closed first. Refused with
// NEG-ERR: a long id or a filter past the value limit (as a REQ's), a connection at its session
// limit (as many as its subscriptions), a filter that is not an object, a message that is not
// hex or not a negentropy message, more matching records than g_limits.neg_max_records or than
// all sessions may hold with it (g_limits.neg_max_total_records), and a load past the stored
// query's work budget. A message
// in another protocol version is answered with NEG-MSG holding our version byte, and no session
// is kept. With a null pss the message is answered and nothing is kept.
void handle_neg_open(struct lws* wsi, per_session_data* pss, const cJSON* message);

// ["NEG-MSG", id, hex]: the answer over the session's records, as NEG-MSG; NEG-ERR (which ends
// the session) when no session has the id or the message is malformed.
void handle_neg_msg(struct lws* wsi, per_session_data* pss, const cJSON* message);

// ["NEG-CLOSE", id]: ends the session, if open. No answer.
void handle_neg_close(per_session_data* pss, const cJSON* message);

// Frees every session of a closing connection.
void end_neg_sessions(per_session_data* pss);

// Closes with NEG-ERR every session idle for g_limits.neg_idle_timeout_seconds. Runs from a
// timer of the service loop set for the oldest session's deadline; costs nothing while no
// session has expired.
void close_idle_neg_sessions(void);

// Sessions open on all connections, and the records they hold (for tests and checks).
size_t neg_sessions_open(void);
size_t neg_records_held(void);
