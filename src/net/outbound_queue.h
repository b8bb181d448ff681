// A connection's queue of whole outbound messages, capped in bytes, with the count of the bytes
// waiting in all queues together.
#pragma once

#include <cstddef>
#include <cstdint>

// What a queued message is, for the end of a transaction that failed: the OK of an event that
// transaction stored turns into a refusal, and a live delivery of such an event is dropped.
enum outbound_type_t {
    OUTBOUND_PLAIN = 0,
    OUTBOUND_STORED_OK = 1,
    OUTBOUND_LIVE_EVENT = 2,
};

// One queued message. Its bytes follow the record in the same allocation: LWS_PRE bytes of
// headroom for the frame header, then the text (outbound_message_bytes).
struct outbound_message_t {
    outbound_message_t* next;
    size_t length;  // text bytes, without the headroom
    uint64_t mark;  // the transaction it waits for (service_pass.h); 0 when it waits for none
    outbound_type_t type;
};

inline unsigned char* outbound_message_bytes(outbound_message_t* message) {
    return reinterpret_cast<unsigned char*>(message + 1);
}

// A connection's queue. Plain data, zero-initialised, inside per_session_data.
struct outbound_queue_t {
    outbound_message_t* head;
    outbound_message_t* tail;
    size_t queued_bytes;  // text bytes waiting
    int overflowed;       // set once the connection is closing (past its cap, closed by the
                          // relay, its close frame sent); nothing more is queued
};

// A piece of a message's text; a message is written from one or more pieces, back to back.
struct outbound_part_t {
    const char* text;
    size_t length;
};

// Appends a message made of the parts to the queue. 0 when queued; -1 when memory runs out, the
// queue has overflowed, or the message would take it past cap bytes (the queue is then emptied
// and marked overflowed: the connection is to be closed).
int outbound_queue_push_parts(outbound_queue_t* queue, const outbound_part_t* parts, int count,
                              size_t cap, uint64_t mark, outbound_type_t type);
// The same for one text that waits for nothing.
int outbound_queue_push(outbound_queue_t* queue, const char* text, size_t length, size_t cap);
// Unlinks the oldest message; the caller frees it with std::free. Null when empty.
outbound_message_t* outbound_queue_pop(outbound_queue_t* queue);
// Frees every queued message.
void outbound_queue_clear(outbound_queue_t* queue);
// Text bytes waiting in all queues together.
size_t outbound_queued_bytes_total(void);
