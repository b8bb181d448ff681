// Receive handling: the pieces of a client message are joined per connection, then the message
// is copied, logged, parsed and routed to EVENT, REQ, CLOSE, COUNT (unless the operator turned
// COUNT off), AUTH (while it is on) and the negentropy messages NEG-OPEN, NEG-MSG and NEG-CLOSE.
// Anything else is dropped without an answer.
#include "net/message_dispatch.h"

#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "access/auth_message.h"
#include "access/auth_settings.h"
#include "access/auth_writes.h"
#include "access/rate_limit.h"
#include "access/write_policy.h"
#include "events/event_refusal.h"
#include "events/utf8.h"
#include "handles.h"
#include "metrics.h"
#include "negentropy/neg_session.h"
#include "net/message_order.h"
#include "net/outbound.h"
#include "net/replies.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "relay_settings.h"
#include "store/event_ingest.h"
#include "store/service_pass.h"
#include "subscriptions/count_query.h"
#include "subscriptions/stored_query.h"
#include "subscriptions/subscription_manager.h"

namespace {

// True when this piece ends its message: the last fragment, with nothing of its frame left.
bool ends_message(struct lws* wsi) {
    return wsi == nullptr || (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0);
}

size_t g_incomplete_bytes = 0;  // pieces of incomplete messages held for all connections

void reset_received(per_session_data* pss) {
    g_incomplete_bytes -= pss->rx_length;
    std::free(pss->rx_message);
    pss->rx_message = nullptr;
    pss->rx_length = 0;
}

// Starts the time-out at a message's first piece that does not end it, and stops it at its
// last: a connection whose message stays incomplete is closed (close_stalled_message).
void time_message(struct lws* wsi, per_session_data* pss, bool last) {
    if (wsi == nullptr) return;
    if (!last && !pss->rx_started) {
        pss->rx_started = 1;
        lws_set_timer_usecs(
            wsi, static_cast<lws_usec_t>(g_limits.incomplete_timeout_seconds) * LWS_USEC_PER_SEC);
    } else if (last && pss->rx_started) {
        pss->rx_started = 0;
        lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
    }
}

// Appends a piece to the message being joined. False when memory runs out.
bool append_piece(per_session_data* pss, const void* in, size_t len) {
    if (len == 0) return true;
    auto* grown = static_cast<char*>(std::realloc(pss->rx_message, pss->rx_length + len));
    if (grown == nullptr) return false;
    std::memcpy(grown + pss->rx_length, in, len);
    pss->rx_message = grown;
    pss->rx_length += len;
    g_incomplete_bytes += len;
    return true;
}

// True when len more bytes of pieces would pass the bound of all connections' incomplete
// messages; the connection is then closed with a WARNING line.
bool closed_for_incomplete_bytes(per_session_data* pss, size_t len) {
    if (len <= g_limits.incomplete_total_bytes - g_incomplete_bytes) return false;
    log_formatted(log_warning, LOG_LINE_SIZE,
                  "Closing connection from %s: more than %zu bytes of incomplete messages from "
                  "all connections",
                  pss->client_ip, g_limits.incomplete_total_bytes);
    reset_received(pss);
    close_connection(pss);
    return true;
}

// Counts an accepted event by what became of it; one whose row belongs to the open transaction
// counts once that commits (its OK becomes a refusal, counted as one, if it fails).
void count_accepted_event(ingest_result_t result, bool accepted, uint64_t txn) {
    if (!accepted) return;
    switch (result) {
        case INGEST_STORED:
            pass_count_on_commit(txn, COMMITTED_STORED);
            break;
        case INGEST_DUPLICATE_IN_OPEN_TRANSACTION:
            pass_count_on_commit(txn, COMMITTED_DUPLICATE);
            break;
        case INGEST_DUPLICATE:
            metrics_count_committed(COMMITTED_DUPLICATE, 1);
            break;
        case INGEST_LIVE_ONLY:
            metrics_count_event_ephemeral();
            break;
        case INGEST_REFUSED:
            break;
    }
}

// ["EVENT", event]: ingest, broadcast when newly stored, then OK (so a subscriber on the same
// connection gets the EVENT before the OK). A duplicate is not broadcast again: anyone could
// replay stored events to every subscriber and the audit table. An event that needs AUTH the
// connection has not given is refused first (auth_writes.h). checked: the verdict on the event
// from the verification pool, or null to check it here.
void handle_event(struct lws* wsi, per_session_data* pss, cJSON* message,
                  const event_check_t* checked) {
    cJSON* event = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsObject(event)) return;
    if (refuse_write_without_auth(wsi, pss, event)) return;
    event_check_t early{};
    if (checked == nullptr && refuse_event_before_verify(pss, event, &early)) checked = &early;
    const char* ok_message = OK_STORE_FAILED;  // always set by ingestion
    json_text_ptr stored_tags;
    const ingest_result_t result = handle_event_message(event, &ok_message, &stored_tags, checked);
    const uint64_t txn = pass_message_mark();  // the transaction that holds the event
    if (result == INGEST_STORED || result == INGEST_LIVE_ONLY)
        broadcast_event_to_subscriptions(event, stored_tags ? stored_tags.get() : "[]");
    // A write of the broadcast can make SQLite roll back the whole transaction, the event's
    // insert with it. A duplicate of a committed event is stored whatever happens to it, and a
    // live-only event is not stored at all.
    const bool committed = result == INGEST_DUPLICATE || result == INGEST_LIVE_ONLY;
    bool accepted = result != INGEST_REFUSED;
    if (accepted && !committed && pass_transaction_failed(txn)) {
        accepted = false;
        ok_message = OK_STORE_FAILED;
    }
    count_accepted_event(result, accepted, txn);
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id) || id->valuestring == nullptr) return;
    // An event that stands or falls with the open transaction has its OK wait for the commit.
    send_ok(wsi, id->valuestring, accepted, ok_message, accepted && !committed);
}

// The elements after a REQ's or COUNT's id, copied into an array of their own (filter objects
// and anything else, as the client sent them); null when memory runs out.
json_ptr copy_filters_after(const cJSON* sub_id) {
    json_ptr filters(cJSON_CreateArray());
    for (const cJSON* e = sub_id->next; filters && e != nullptr; e = e->next) {
        cJSON_AddItemToArray(filters.get(), cJSON_Duplicate(e, 1));
    }
    return filters;
}

// A REQ or COUNT over its connection's rate limit: CLOSED, and nothing more for it.
bool refused_by_rate_limit(struct lws* wsi, per_session_data* pss, const char* sub_id) {
    if (rate_limit_message(pss, RATE_REQ) == RATE_ALLOW) return false;
    send_closed(wsi, sub_id, RATE_LIMITED_REQ);
    return true;
}

// ["REQ", id, filters…]: every element after the id goes on as a filter. The stored answer
// ends with EOSE (or CLOSED) itself; a refusal is its CLOSED, after which nothing follows; a REQ
// without a filter object gets EOSE at once.
void handle_req(struct lws* wsi, per_session_data* pss, const cJSON* message) {
    const cJSON* sub_id = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub_id) || sub_id->valuestring == nullptr) return;
    if (refused_by_rate_limit(wsi, pss, sub_id->valuestring)) return;
    json_ptr filters = copy_filters_after(sub_id);
    const bool answering =
        filters && handle_req_message(sub_id->valuestring, filters.get(), wsi, pss) == 1;
    if (!answering) send_eose(wsi, sub_id->valuestring);
}

// ["COUNT", id, filters…]: answered with COUNT or CLOSED; nothing stays open.
void handle_count(struct lws* wsi, per_session_data* pss, const cJSON* message) {
    const cJSON* sub_id = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub_id) || sub_id->valuestring == nullptr) return;
    if (refused_by_rate_limit(wsi, pss, sub_id->valuestring)) return;
    json_ptr filters = copy_filters_after(sub_id);
    if (filters) handle_count_message(sub_id->valuestring, filters.get(), wsi, pss);
}

// ["CLOSE", id]: out of the connection's list, then out of the manager. No answer.
void handle_close(struct lws* wsi, per_session_data* pss, const cJSON* message) {
    const cJSON* sub_id = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(sub_id) || sub_id->valuestring == nullptr) return;
    close_connection_subscription(sub_id->valuestring, wsi, pss);
    log_formatted(log_info, LOG_LINE_SIZE, "Closed subscription: %s", sub_id->valuestring);
}

void route_message(struct lws* wsi, per_session_data* pss, cJSON* message,
                   const event_check_t* checked) {
    const cJSON* type = cJSON_IsArray(message) ? cJSON_GetArrayItem(message, 0) : nullptr;
    if (!cJSON_IsString(type) || type->valuestring == nullptr) {
        metrics_count_dropped_message(DROPPED_NOT_A_MESSAGE);
        return;
    }
    if (std::strcmp(type->valuestring, "EVENT") == 0) {
        metrics_count_client_message(CLIENT_EVENT);
        handle_event(wsi, pss, message, checked);
    } else if (std::strcmp(type->valuestring, "REQ") == 0) {
        metrics_count_client_message(CLIENT_REQ);
        handle_req(wsi, pss, message);
    } else if (std::strcmp(type->valuestring, "CLOSE") == 0) {
        metrics_count_client_message(CLIENT_CLOSE);
        handle_close(wsi, pss, message);
    } else if (g_relay_settings.count && std::strcmp(type->valuestring, "COUNT") == 0) {
        metrics_count_client_message(CLIENT_COUNT);
        handle_count(wsi, pss, message);
    } else if (g_auth_settings.enabled && std::strcmp(type->valuestring, "AUTH") == 0) {
        metrics_count_client_message(CLIENT_AUTH);
        handle_auth_message(wsi, pss, message, checked);
    } else if (std::strcmp(type->valuestring, "NEG-OPEN") == 0) {
        metrics_count_client_message(CLIENT_NEG_OPEN);
        handle_neg_open(wsi, pss, message);
    } else if (std::strcmp(type->valuestring, "NEG-MSG") == 0) {
        metrics_count_client_message(CLIENT_NEG_MSG);
        handle_neg_msg(wsi, pss, message);
    } else if (std::strcmp(type->valuestring, "NEG-CLOSE") == 0) {
        metrics_count_client_message(CLIENT_NEG_CLOSE);
        handle_neg_close(pss, message);
    } else {
        metrics_count_dropped_message(DROPPED_UNKNOWN_TYPE);
    }
}

// The end of a message dropped for its size: its refusal waits for its turn behind the
// connection's waiting messages, or goes now.
void end_dropped_message(struct lws* wsi, per_session_data* pss) {
    metrics_count_dropped_message(DROPPED_TOO_LARGE);
    if (!hold_dropped_in_order(pss, &pss->rx_dropped))
        answer_dropped_message(wsi, &pss->rx_dropped);
    std::memset(&pss->rx_dropped, 0, sizeof pss->rx_dropped);
}

// A message not UTF-8 or not valid JSON parses to null.
json_ptr parse_client_message(const char* text) {
    // JSON text is UTF-8. libwebsockets checks text frames, but binary frames arrive unchecked,
    // and their bytes would be stored, or echoed inside text frames the client cannot read.
    if (!is_valid_utf8(text, std::strlen(text))) return nullptr;
    return json_ptr(cJSON_Parse(text));
}

}  // namespace

bool refuse_event_before_verify(per_session_data* pss, const cJSON* event, event_check_t* check) {
    const char* reason = nullptr;
    if (rate_limit_message(pss, RATE_EVENT) != RATE_ALLOW) reason = RATE_LIMITED_EVENT;
    if (reason == nullptr)
        reason =
            write_policy_refusal(g_write_policy, event, static_cast<int64_t>(std::time(nullptr)));
    if (reason == nullptr) return false;
    *check = {reason, false, true};
    return true;
}

void handle_received_payload(struct lws* wsi, per_session_data* pss, const void* in, size_t len) {
    const bool last = ends_message(wsi);
    if (pss == nullptr) {
        if (last) dispatch_client_message(wsi, pss, static_cast<const char*>(in), len);
        return;
    }
    // A closing connection gets no answers, so what it sends is not handled; nor is what comes
    // after its close for its conduct was decided (its queue drains, then the frame follows).
    if (pss->outbound.overflowed || pss->close_code != 0) return;
    time_message(wsi, pss, last);
    if (pss->rx_oversized) {
        // The rest of a message already dropped.
        follow_dropped_message(pss, in, len);
        if (last) {
            end_dropped_message(wsi, pss);
            pss->rx_oversized = 0;
        }
        return;
    }
    if (last && pss->rx_length == 0 && len <= g_limits.message_size) {
        dispatch_client_message(wsi, pss, static_cast<const char*>(in), len);
        return;
    }
    if (len > g_limits.message_size - pss->rx_length) {
        log_formatted(log_warning, LOG_LINE_SIZE, "Dropped a client message longer than %zu bytes",
                      g_limits.message_size);
        start_dropped_message(pss, in, len);
        if (last) end_dropped_message(wsi, pss);
        reset_received(pss);
        pss->rx_oversized = last ? 0 : 1;
        return;
    }
    if (closed_for_incomplete_bytes(pss, len)) return;
    if (!append_piece(pss, in, len)) {
        reset_received(pss);
        pss->rx_oversized = last ? 0 : 1;
        return;
    }
    if (!last) return;
    // The buffer leaves the record first, so a close during dispatch cannot free it twice.
    malloc_ptr message(pss->rx_message);
    const size_t length = pss->rx_length;
    g_incomplete_bytes -= length;
    pss->rx_message = nullptr;
    pss->rx_length = 0;
    dispatch_client_message(wsi, pss, message.get(), length);
}

void close_stalled_message(per_session_data* pss) {
    if (pss == nullptr || !pss->established || !pss->rx_started || pss->outbound.overflowed) return;
    log_formatted(log_warning, LOG_LINE_SIZE,
                  "Closing connection from %s: a message stayed incomplete for %d s",
                  pss->client_ip, g_limits.incomplete_timeout_seconds);
    reset_received(pss);
    close_connection(pss);
}

void forget_received_message(per_session_data* pss) {
    reset_received(pss);
    pss->rx_started = 0;
    pss->rx_oversized = 0;
}

void dispatch_client_message(struct lws* wsi, per_session_data* pss, const char* text, size_t len) {
    if (len == 0 || text == nullptr) return;
    malloc_ptr copy(static_cast<char*>(std::malloc(len + 1)));
    if (!copy) return;
    std::memcpy(copy.get(), text, len);
    copy.get()[len] = '\0';
    log_info("Received WebSocket message");
    json_ptr message = parse_client_message(copy.get());
    if (hold_in_order(wsi, pss, &copy, len, &message)) return;
    handle_parsed_message(wsi, pss, copy.get(), len, message.get(), nullptr);
}

void handle_parsed_message(struct lws* wsi, per_session_data* pss, const char* text, size_t len,
                           cJSON* message, const event_check_t* checked) {
    if (message == nullptr) {
        metrics_count_dropped_message(DROPPED_NOT_JSON);
        refuse_unparsable_event(wsi, text, len);
        return;
    }
    if (refuse_event_with_nul(wsi, message, text, len)) {
        metrics_count_client_message(CLIENT_EVENT);
        return;
    }
    route_message(wsi, pss, message, checked);
}
