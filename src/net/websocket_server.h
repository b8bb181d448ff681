// The WebSocket server: the libwebsockets context and service loop, the protocol callback and
// the record of one connection.
#pragma once

#include <libwebsockets.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "events/event_refusal.h"
#include "net/outbound.h"
#include "relay_limits.h"

struct connection_auth;
struct neg_session;
struct pending_message;
struct subscription;

// One connection's record. libwebsockets allocates it as raw zeroed memory and frees it, so it
// must stay plain data; it is set up on establishment and torn down on close.
struct per_session_data {
    // Its challenge and the pubkeys it has proved (connection_auth.h): malloc'd on establishment
    // while AUTH is on, freed on close; null otherwise.
    struct connection_auth* auth;
    struct subscription* subscriptions;  // guarded by session_lock; newest first, not owned
    pthread_mutex_t session_lock;
    char client_ip[CLIENT_IP_SIZE];  // numeric peer address, or "unknown"
    int subscription_count;          // guarded by session_lock
    int established;                 // 1 between establishment and close
    outbound_queue_t outbound;       // messages waiting to be written, in order
    char* rx_message;                // pieces of a message being joined (malloc'd)
    size_t rx_length;
    int rx_oversized;              // the message being received passed the size limit
    int rx_started;                // its first piece has come and its last not yet (timed)
    dropped_message_t rx_dropped;  // the scan of a message dropped for its size
    struct lws* wsi;               // the connection this record belongs to
    // Subscriptions whose stored answers are still to be sent, in REQ order; the first one
    // streams. Linked through subscription::answer_next; guarded by session_lock.
    struct subscription* answers_head;
    struct subscription* answers_tail;
    // The list of connections holding messages not yet released, and the newest mark among
    // them (service_pass.cpp).
    per_session_data* held_next;
    per_session_data* held_prev;
    uint64_t held_mark;
    int held;
    // The list of open connections (outbound.cpp).
    per_session_data* connection_next;
    per_session_data* connection_prev;
    // The list of connections whose queue holds messages, the one whose writes made progress
    // longest ago first (outbound.cpp).
    per_session_data* backlog_next;
    per_session_data* backlog_prev;
    int in_backlog;
    int going_away;  // the relay is stopping: closed with 1001 once its queue has gone out
    int close_code;  // when not 0, the code of that close frame (outbound_close_with)
    const char* close_reason;  // static text, or null
    // Messages waiting for their turn behind an EVENT in the verification pool, in arrival
    // order, and what they hold (message_order.cpp).
    struct pending_message* pending_head;
    struct pending_message* pending_tail;
    size_t pending_count;
    size_t pending_bytes;
    int rx_paused;  // not read until its waiting messages have drained
    // Negentropy sessions (neg_session.h), newest first; owned, touched on the service thread
    // only.
    struct neg_session* neg_sessions;
    int neg_session_count;
};
static_assert(std::is_trivially_default_constructible_v<per_session_data>);
static_assert(std::is_trivially_destructible_v<per_session_data>);

extern struct lws_context* ws_context;
extern struct lws_protocols protocols[];

// Runs the server on port of bind_address (null or empty: every interface), with verify_threads
// threads checking events (0: on the service thread), until g_server_running is cleared or
// servicing fails (0), or returns -1 when the context cannot be created. Every EVENT read before
// the stop is answered.
int start_websocket_relay(int port, int verify_threads = 0, const char* bind_address = nullptr);

int nostr_relay_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                         size_t len);
