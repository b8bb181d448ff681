// A connection's queue of whole outbound messages, capped in bytes, and the count of the bytes
// waiting in all queues together.
#include "net/outbound_queue.h"

#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>

namespace {

// Pushing adds a message's text length to its queue's count and to this total, and popping takes
// the same length off both. Clearing goes through pop, so the total stays the sum over the queues.
// Records and headroom are not counted, and nothing here locks or is atomic.
size_t g_total_queued_bytes = 0;

}  // namespace

int outbound_queue_push_parts(outbound_queue_t* queue, const outbound_part_t* parts, int count,
                              size_t cap, uint64_t mark, outbound_type_t type) {
    if (queue->overflowed) return -1;
    size_t length = 0;  // stays within cap, so cap - length cannot wrap
    bool too_long = false;
    for (int i = 0; i < count && !too_long; ++i) {
        // Comparing with the room left avoids a sum that could wrap: with cap 100, parts of 60 and
        // 50 stop at the second, as 50 > 40.
        too_long = parts[i].length > cap - length;
        if (!too_long) length += parts[i].length;
    }
    // Filling the cap exactly is allowed: with cap 100 and 70 bytes queued, 30 more fit and 31 do
    // not.
    if (too_long || queue->queued_bytes > cap - length) {
        // Past the cap the connection is closed; its backlog is dropped now to bound memory.
        outbound_queue_clear(queue);
        queue->overflowed = 1;
        return -1;
    }
    auto* message = static_cast<outbound_message_t*>(
        std::malloc(sizeof(outbound_message_t) + LWS_PRE + length));
    // Unlike passing the cap, this leaves the queue and its flag untouched, so a later push may
    // succeed.
    if (message == nullptr) return -1;
    message->next = nullptr;
    message->length = length;
    message->mark = mark;
    message->type = type;
    unsigned char* at = outbound_message_bytes(message) + LWS_PRE;
    for (int i = 0; i < count; ++i) {
        if (parts[i].length > 0) std::memcpy(at, parts[i].text, parts[i].length);
        at += parts[i].length;
    }
    if (queue->tail != nullptr) {
        queue->tail->next = message;
    } else {
        queue->head = message;
    }
    queue->tail = message;
    queue->queued_bytes += length;
    g_total_queued_bytes += length;
    return 0;
}

int outbound_queue_push(outbound_queue_t* queue, const char* text, size_t length, size_t cap) {
    const outbound_part_t part = {text, length};
    return outbound_queue_push_parts(queue, &part, 1, cap, 0, OUTBOUND_PLAIN);
}

outbound_message_t* outbound_queue_pop(outbound_queue_t* queue) {
    outbound_message_t* message = queue->head;
    if (message == nullptr) return nullptr;
    queue->head = message->next;
    // Otherwise the next push would link its message to one the caller may have freed.
    if (queue->head == nullptr) queue->tail = nullptr;
    queue->queued_bytes -= message->length;
    g_total_queued_bytes -= message->length;
    message->next = nullptr;
    return message;
}

// The overflowed flag stays as it was, so a closing queue remains closed to pushes.
void outbound_queue_clear(outbound_queue_t* queue) {
    while (outbound_message_t* message = outbound_queue_pop(queue)) std::free(message);
}

size_t outbound_queued_bytes_total(void) { return g_total_queued_bytes; }
