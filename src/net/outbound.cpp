// The one sender of relay messages. libwebsockets 4.1 corrupts the stream when a second
// lws_write follows a partly sent frame, so every message is queued whole and written in order,
// as many per writeable callback as the socket takes without choking, none after a partial one.
// Messages are framed here in batches, each batch one write.
#include "net/outbound.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "handles.h"
#include "metrics.h"
#include "net/replies.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "store/service_pass.h"
#include "subscriptions/stored_stream.h"

namespace {

per_session_data* g_connections = nullptr;  // every open connection, for the shutdown

// The connections whose queue holds messages, in the order of their last write progress: the
// head's client has gone longest without taking a write, so the budget closes it first. A
// connection joins at the tail when its queue starts to fill and moves there when a write
// makes progress, so every change and the choice cost O(1).
per_session_data* g_backlog_head = nullptr;
per_session_data* g_backlog_tail = nullptr;

void backlog_unlink(per_session_data* pss) {
    if (!pss->in_backlog) return;
    (pss->backlog_prev != nullptr ? pss->backlog_prev->backlog_next : g_backlog_head) =
        pss->backlog_next;
    (pss->backlog_next != nullptr ? pss->backlog_next->backlog_prev : g_backlog_tail) =
        pss->backlog_prev;
    pss->backlog_next = nullptr;
    pss->backlog_prev = nullptr;
    pss->in_backlog = 0;
}

void backlog_append(per_session_data* pss) {
    pss->backlog_prev = g_backlog_tail;
    pss->backlog_next = nullptr;
    (g_backlog_tail != nullptr ? g_backlog_tail->backlog_next : g_backlog_head) = pss;
    g_backlog_tail = pss;
    pss->in_backlog = 1;
}

// Puts the connection where its queue belongs after a change: out of the list when it is empty,
// at the tail when a write just made progress (moved) or when it has just started to fill.
void backlog_update(per_session_data* pss, bool moved) {
    if (pss->outbound.head == nullptr) {
        backlog_unlink(pss);
    } else if (moved || !pss->in_backlog) {
        backlog_unlink(pss);
        backlog_append(pss);
    }
}

per_session_data* session_of(struct lws* wsi) {
    if (wsi == nullptr) return nullptr;
    auto* pss = static_cast<per_session_data*>(lws_wsi_user(wsi));
    return pss != nullptr && pss->established ? pss : nullptr;
}

void close_overflowed_connection(per_session_data* pss) {
    log_formatted(log_warning, LOG_LINE_SIZE,
                  "Closing connection from %s: more than %zu bytes waiting to be sent",
                  pss->client_ip, g_limits.outbound_queue_bytes);
    metrics_count_budget_close(BUDGET_CONNECTION_QUEUE);
    close_connection(pss);
}

// Makes room for length more bytes within the budget of all queues by closing the connections
// whose clients have gone longest without taking a write. False when even that leaves no room.
bool make_room_in_budget(size_t length) {
    const size_t budget = g_limits.outbound_total_bytes;
    if (length > budget) return false;
    while (outbound_queued_bytes_total() > budget - length) {
        per_session_data* stalled = g_backlog_head;
        if (stalled == nullptr) return false;
        log_formatted(log_warning, LOG_LINE_SIZE,
                      "Closing connection from %s: more than %zu bytes waiting to be sent to all "
                      "connections",
                      stalled->client_ip, budget);
        metrics_count_budget_close(BUDGET_ALL_QUEUES);
        close_connection(stalled);
    }
    return true;
}

size_t parts_length(const outbound_part_t* parts, int count) {
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += parts[i].length;
    return length;
}

// The refusal that takes the place of an OK whose event's transaction failed.
outbound_message_t* refusal_for(outbound_message_t* ok) {
    json_text_ptr refusal = print_refusal_of_ok(
        reinterpret_cast<const char*>(outbound_message_bytes(ok) + LWS_PRE), ok->length);
    if (!refusal) return nullptr;
    const size_t length = std::strlen(refusal.get());
    auto* message = static_cast<outbound_message_t*>(
        std::malloc(sizeof(outbound_message_t) + LWS_PRE + length));
    if (message == nullptr) return nullptr;
    *message = {nullptr, length, 0, OUTBOUND_PLAIN};
    std::memcpy(outbound_message_bytes(message) + LWS_PRE, refusal.get(), length);
    return message;
}

// Rebuilds the queue with the failed transaction's messages settled: live deliveries dropped,
// OKs turned into refusals (an OK that cannot be rebuilt is dropped too). Every message keeps its
// mark: those of other transactions may still wait for their sync.
void settle_failed(outbound_queue_t* queue, uint64_t mark) {
    outbound_queue_t settled{};
    settled.overflowed = queue->overflowed;
    while (outbound_message_t* message = outbound_queue_pop(queue)) {
        if (message->mark == mark && message->type != OUTBOUND_PLAIN) {
            outbound_message_t* replacement =
                message->type == OUTBOUND_STORED_OK ? refusal_for(message) : nullptr;
            std::free(message);
            if (replacement == nullptr) continue;
            message = replacement;
        }
        const outbound_part_t part = {
            reinterpret_cast<const char*>(outbound_message_bytes(message) + LWS_PRE),
            message->length};
        outbound_queue_push_parts(&settled, &part, 1, SIZE_MAX, message->mark, message->type);
        std::free(message);
    }
    *queue = settled;
}

// True when the oldest queued message may be written now.
bool ready(const outbound_queue_t* queue) {
    return queue->head != nullptr && !pass_message_held(queue->head->mark);
}

// Writes a WebSocket text frame header for length payload bytes at out (a server's frames are
// not masked); the header's size.
size_t put_frame_header(unsigned char* out, size_t length) {
    out[0] = 0x81;  // FIN, text
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    return 10;
}

// The messages that go out in one write: the ready ones from the oldest on, framed one after
// another into one buffer of at most WRITE_BATCH_BYTES, so that a stored answer costs a send
// per batch rather than per event.
unsigned char g_batch[LWS_PRE + WRITE_BATCH_BYTES];

// Writes the oldest ready message, with the ready ones after it when they fit one batch, in one
// lws_write. The result of lws_write (negative on failure).
int write_batch(struct lws* wsi, outbound_queue_t* queue) {
    constexpr size_t MAX_HEADER = 10;
    if (queue->head->length + MAX_HEADER > WRITE_BATCH_BYTES) {
        // Too large for a batch: the library frames it from the message's own headroom.
        outbound_message_t* message = outbound_queue_pop(queue);
        const int written = lws_write(wsi, outbound_message_bytes(message) + LWS_PRE,
                                      message->length, LWS_WRITE_TEXT);
        std::free(message);
        return written;
    }
    size_t used = 0;
    unsigned char* batch = g_batch + LWS_PRE;
    while (ready(queue) && used + queue->head->length + MAX_HEADER <= WRITE_BATCH_BYTES) {
        outbound_message_t* message = outbound_queue_pop(queue);
        used += put_frame_header(batch + used, message->length);
        std::memcpy(batch + used, outbound_message_bytes(message) + LWS_PRE, message->length);
        used += message->length;
        std::free(message);
    }
    // The frames are whole already: the library sends the bytes as they are.
    return lws_write(wsi, batch, used, LWS_WRITE_RAW);
}

// Writes the close frame of a relay that stops, 1001 (going away), or of a connection closed
// for its conduct (outbound_close_with), once, and queues nothing more after it. The connection
// closes when the client answers with its own close frame (the library handles that), so the
// client has read everything first. The library's own close, on a callback's nonzero result,
// shuts the socket right after its frame: the client's answer then meets a reset.
void send_going_away(struct lws* wsi, per_session_data* pss) {
    if (pss->outbound.overflowed) return;
    pss->outbound.overflowed = 1;
    const int code = pss->close_code != 0 ? pss->close_code : 1001;
    const char* reason = pss->close_reason != nullptr ? pss->close_reason : "";
    const size_t reason_len = std::min<size_t>(std::strlen(reason), 123);
    unsigned char frame[LWS_PRE + 4 + 123] = {};
    unsigned char* p = frame + LWS_PRE;
    p[0] = 0x88;  // FIN, close
    p[1] = static_cast<unsigned char>(2 + reason_len);
    p[2] = static_cast<unsigned char>(code >> 8);
    p[3] = static_cast<unsigned char>(code & 0xff);
    std::memcpy(p + 4, reason, reason_len);
    if (lws_write(wsi, p, 4 + reason_len, LWS_WRITE_RAW) < 0) {
        close_connection(pss);
    } else if (pss->close_code != 0) {
        // A client that does not answer the close frame is not waited for.
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_ACK, NETWORK_TIMEOUT_SECONDS);
    }
}

}  // namespace

int send_relay_text(struct lws* wsi, const outbound_part_t* parts, int count,
                    outbound_type_t type) {
    per_session_data* pss = session_of(wsi);
    if (pss == nullptr || parts == nullptr || pss->outbound.overflowed) return -1;
    if (!make_room_in_budget(parts_length(parts, count)) || pss->outbound.overflowed) return -1;
    const uint64_t mark = pass_hold_mark();
    if (outbound_queue_push_parts(&pss->outbound, parts, count, g_limits.outbound_queue_bytes, mark,
                                  type) != 0) {
        if (pss->outbound.overflowed) close_overflowed_connection(pss);
        return -1;
    }
    metrics_count_relay_message(parts[0].text, parts[0].length);
    backlog_update(pss, false);
    if (mark != 0) {
        pass_hold_connection(pss, mark);  // asks for the writeable callback on its release
    } else {
        lws_callback_on_writable(wsi);
    }
    return 0;
}

int send_relay_message(struct lws* wsi, const cJSON* message, outbound_type_t type) {
    if (message == nullptr) return -1;
    json_text_ptr text(cJSON_Print(message));
    if (!text) return -1;
    const outbound_part_t part = {text.get(), std::strlen(text.get())};
    return send_relay_text(wsi, &part, 1, type);
}

void write_queued_messages(struct lws* wsi) {
    per_session_data* pss = session_of(wsi);
    if (pss == nullptr) return;
    outbound_queue_t* queue = &pss->outbound;
    bool moved = false;
    while (ready(queue) && !lws_send_pipe_choked(wsi)) {
        const int written = write_batch(wsi, queue);
        if (written < 0) {
            log_formatted(log_warning, LOG_LINE_SIZE,
                          "Closing connection from %s: writing to its socket failed",
                          pss->client_ip);
            close_connection(pss);
            return;
        }
        moved = true;
        if (lws_partial_buffered(wsi)) break;  // the library finishes it before the next one
    }
    // A connection that is going away gets what was queued, but no more pages of its answers.
    if (!pss->going_away) continue_stored_answers(pss);
    backlog_update(pss, moved);
    if (!pss->going_away || queue->head != nullptr) {
        if (ready(queue)) lws_callback_on_writable(wsi);
    } else if (lws_partial_buffered(wsi)) {
        lws_callback_on_writable(wsi);  // the close frame follows the rest of the last write
    } else {
        send_going_away(wsi, pss);
    }
}

void outbound_settle(per_session_data* pss, uint64_t mark, bool failed) {
    if (pss == nullptr || !pss->established || !failed) return;
    settle_failed(&pss->outbound, mark);
    backlog_update(pss, false);
}

void outbound_register_connection(per_session_data* pss) {
    pss->connection_prev = nullptr;
    pss->connection_next = g_connections;
    if (g_connections != nullptr) g_connections->connection_prev = pss;
    g_connections = pss;
}

void outbound_unregister_connection(per_session_data* pss) {
    backlog_unlink(pss);
    if (pss->connection_prev != nullptr) {
        pss->connection_prev->connection_next = pss->connection_next;
    } else if (g_connections == pss) {
        g_connections = pss->connection_next;
    }
    if (pss->connection_next != nullptr)
        pss->connection_next->connection_prev = pss->connection_prev;
    pss->connection_next = nullptr;
    pss->connection_prev = nullptr;
}

void close_connection(per_session_data* pss) {
    outbound_queue_clear(&pss->outbound);
    pss->outbound.overflowed = 1;
    backlog_unlink(pss);
    lws_set_timeout(pss->wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
}

void outbound_go_away(per_session_data* pss) {
    pss->going_away = 1;
    lws_callback_on_writable(pss->wsi);
}

int outbound_go_away_all(void) {
    int count = 0;
    for (per_session_data* p = g_connections; p != nullptr; p = p->connection_next, ++count) {
        outbound_go_away(p);
    }
    return count;
}

void outbound_close_with(per_session_data* pss, int code, const char* reason) {
    if (pss->going_away) return;
    pss->close_code = code;
    pss->close_reason = reason;
    outbound_go_away(pss);
}

bool outbound_connections_open(void) { return g_connections != nullptr; }
