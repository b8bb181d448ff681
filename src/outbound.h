// The outbound side of a connection: a queue of whole messages written one per writeable
// callback, in order, and the one sender that every relay message goes through.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

struct lws;

// One queued message. Its bytes follow the record in the same allocation: LWS_PRE bytes of
// headroom for the frame header, then the text (outbound_message_bytes).
struct outbound_message_t {
    outbound_message_t* next;
    size_t length;  // text bytes, without the headroom
};

inline unsigned char* outbound_message_bytes(outbound_message_t* message) {
    return reinterpret_cast<unsigned char*>(message + 1);
}

// A connection's queue. Plain data, zero-initialised, inside per_session_data.
struct outbound_queue_t {
    outbound_message_t* head;
    outbound_message_t* tail;
    size_t queued_bytes;   // text bytes waiting
    int overflowed;        // set once the cap was passed; nothing more is queued
};

// Appends a copy of text to the queue. 0 when queued; -1 when memory runs out, the queue has
// overflowed, or the message would take it past cap bytes (the queue is then emptied and marked
// overflowed: the connection is to be closed).
int outbound_queue_push(outbound_queue_t* queue, const char* text, size_t length, size_t cap);
// Unlinks the oldest message; the caller frees it with std::free. Null when empty.
outbound_message_t* outbound_queue_pop(outbound_queue_t* queue);
// Frees every queued message.
void outbound_queue_clear(outbound_queue_t* queue);

// Serialises message with cJSON_Print and queues it whole on wsi's connection, asking for a
// writeable callback. 0 when queued (a message counts as sent then), -1 when it could not be
// serialised or queued. A connection past the queue cap is closed with a WARNING line.
// The caller keeps ownership of message.
int send_relay_message(struct lws* wsi, const cJSON* message);

// Writes the oldest queued message of wsi's connection; called on its writeable callback.
// Returns -1 when the write failed and the connection should close, 0 otherwise.
int write_next_queued_message(struct lws* wsi);
