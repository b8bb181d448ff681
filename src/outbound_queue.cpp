// A connection's queue of whole outbound messages, capped in bytes.
#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>

#include "outbound.h"

// Messages form a singly linked list, appended at the tail and taken from the head, and
// queued_bytes counts their text without headroom.
int outbound_queue_push(outbound_queue_t* queue, const char* text, size_t length, size_t cap) {
    if (queue->overflowed) return -1;
    // Subtracting from cap avoids a wrapping sum: with cap 100 and 60 queued, 40 bytes fit and 41
    // overflow (60 > 59).
    if (length > cap || queue->queued_bytes > cap - length) {
        // Past the cap the connection is closed; its backlog is dropped now to bound memory.
        outbound_queue_clear(queue);
        queue->overflowed = 1;
        return -1;
    }
    auto* message = static_cast<outbound_message_t*>(
        std::malloc(sizeof(outbound_message_t) + LWS_PRE + length));
    if (message == nullptr) return -1;
    message->next = nullptr;
    message->length = length;
    std::memcpy(outbound_message_bytes(message) + LWS_PRE, text, length);
    if (queue->tail != nullptr) {
        queue->tail->next = message;
    } else {
        queue->head = message;
    }
    queue->tail = message;
    queue->queued_bytes += length;
    return 0;
}

outbound_message_t* outbound_queue_pop(outbound_queue_t* queue) {
    outbound_message_t* message = queue->head;
    if (message == nullptr) return nullptr;
    queue->head = message->next;
    // Without this the next push would link onto a message its caller may have freed.
    if (queue->head == nullptr) queue->tail = nullptr;
    queue->queued_bytes -= message->length;
    message->next = nullptr;
    return message;
}

// Popping each message brings queued_bytes back to 0; overflowed stays as it was.
void outbound_queue_clear(outbound_queue_t* queue) {
    while (outbound_message_t* message = outbound_queue_pop(queue)) std::free(message);
}
