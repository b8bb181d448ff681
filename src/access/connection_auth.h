// A connection's authentication: its challenge, drawn from the kernel when it opens, and the
// pubkeys it has proved with AUTH. The record hangs off per_session_data as one pointer, made on
// establishment while AUTH is on and freed on close; it is read and written on the service
// thread only.
#pragma once

#include <cstddef>

struct lws;
struct per_session_data;
struct connection_auth;
using connection_auth_t = connection_auth;

// The pubkeys one connection may authenticate as: a client signs in with its own key and
// perhaps a few more of its user's; more would only grow the restricted-read condition.
constexpr int MAX_AUTH_PUBKEYS_PER_CONNECTION = 16;
// The challenge's random bytes (sent as twice as many hex characters), and the characters of it
// that the log may show.
constexpr size_t AUTH_CHALLENGE_BYTES = 16;
constexpr int AUTH_CHALLENGE_LOG_CHARS = 8;

// Pubkeys (32 raw bytes each) the connection has authenticated as, in order; count returned.
int session_auth_pubkeys(const per_session_data* pss, const unsigned char* const** pubkeys);
bool session_authenticated_as(const per_session_data* pss, const unsigned char pubkey[32]);

// True when the connection has authenticated as at least one pubkey. False for null.
bool session_is_authenticated(const per_session_data* pss);

// Sets up the record of a connection just established when AUTH is on, and sends the challenge
// at once when the settings say so. Without AUTH, or when memory or random bytes fail (logged),
// the connection has no record and can never authenticate.
void connection_auth_open(struct lws* wsi, per_session_data* pss);
// Frees the record of a closing connection. Safe without one.
void connection_auth_close(per_session_data* pss);

// Sends ["AUTH", challenge] unless the connection has had it already: the challenge that
// "when_needed" keeps back until a refusal asks for AUTH. Nothing without a record.
void send_auth_challenge(struct lws* wsi, per_session_data* pss);

// The connection's challenge (hex, NUL-terminated), or null when it has none. *sent tells
// whether the client has received it.
const char* connection_challenge(const per_session_data* pss, bool* sent);

// Records that the connection proved pubkey. 0 when recorded (or recorded before); -1 when it
// holds MAX_AUTH_PUBKEYS_PER_CONNECTION pubkeys already or has no record.
int connection_auth_add(per_session_data* pss, const unsigned char pubkey[32]);
