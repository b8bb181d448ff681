// Per-connection order around the verification pool. Each connection keeps its waiting
// messages in a list in arrival order; an EVENT among them is in the pool until its verdict
// comes back, and the list runs from its head as far as no message is still in the pool. A
// message in the pool keeps its record alive after its connection closes: the record is then
// marked as orphaned and freed when the pool hands it back, so no worker or verdict ever
// reaches a freed connection.
#include "net/message_order.h"

#include <libwebsockets.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "access/auth_settings.h"
#include "events/verify_pool.h"
#include "net/message_dispatch.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "store/service_pass.h"

struct pending_message {
    verify_job_t job;       // job.event is null unless the message is an EVENT to verify
    pending_message* next;  // the connection's list
    per_session_data* pss;  // null once the connection has closed
    char* text;             // malloc'd, NUL-terminated; null for a dropped message
    size_t length;
    cJSON* message;          // parsed from text; null when it did not parse
    bool in_pool;            // its verdict has not come back yet
    bool checked;            // job.check holds its event's verdict
    bool dropped;            // the refusal of a message dropped for its size
    dropped_message_t scan;  // that message's scan, when dropped
};

namespace {

size_t g_waiting_bytes = 0;  // text of the waiting messages of all connections

void free_pending(pending_message* entry) {
    cJSON_Delete(entry->message);
    std::free(entry->text);
    std::free(entry);
}

// The event of an EVENT message that is worth sending to the pool: one that the dispatcher
// would verify. A message holding an escaped NUL is refused before verification, so it is not.
cJSON* event_to_verify(cJSON* message, const char* text, size_t len) {
    if (verify_pool_threads() == 0 || !cJSON_IsArray(message)) return nullptr;
    const cJSON* type = cJSON_GetArrayItem(message, 0);
    if (!cJSON_IsString(type) || type->valuestring == nullptr) return nullptr;
    // An AUTH event's id and signature are checked as an EVENT's are.
    const bool auth = g_auth_settings.enabled && std::strcmp(type->valuestring, "AUTH") == 0;
    if (!auth && std::strcmp(type->valuestring, "EVENT") != 0) return nullptr;
    cJSON* event = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsObject(event)) return nullptr;
    if (std::string_view(text, len).find("\\u0000") != std::string_view::npos) return nullptr;
    return event;
}

void set_reading(per_session_data* pss, bool on) {
    pss->rx_paused = on ? 0 : 1;
    if (pss->wsi != nullptr) lws_rx_flow_control(pss->wsi, on ? 1 : 0);
}

// Stops reading the connection once its waiting messages reach a bound, or those of all
// connections do.
void pause_when_full(per_session_data* pss) {
    if (pss->rx_paused) return;
    if (pss->pending_count >= g_limits.pending_messages_per_connection ||
        pss->pending_bytes >= MAX_PENDING_BYTES_PER_CONNECTION ||
        g_waiting_bytes >= MAX_PENDING_TOTAL_BYTES)
        set_reading(pss, false);
}

// Reads the connection again once half of its own bounds are free and all connections are
// below theirs; or once its list is empty, which nothing else could then drain.
void resume_when_drained(per_session_data* pss) {
    if (!pss->rx_paused) return;
    const bool own_low = pss->pending_count <= g_limits.pending_messages_per_connection / 2 &&
                         pss->pending_bytes <= MAX_PENDING_BYTES_PER_CONNECTION / 2;
    if (pss->pending_count == 0 || (own_low && g_waiting_bytes < MAX_PENDING_TOTAL_BYTES))
        set_reading(pss, true);
}

void append(per_session_data* pss, pending_message* entry) {
    entry->pss = pss;
    (pss->pending_tail != nullptr ? pss->pending_tail->next : pss->pending_head) = entry;
    pss->pending_tail = entry;
    pss->pending_count += 1;
    pss->pending_bytes += entry->length;
    g_waiting_bytes += entry->length;
}

pending_message* unlink_head(per_session_data* pss) {
    pending_message* entry = pss->pending_head;
    pss->pending_head = entry->next;
    if (pss->pending_head == nullptr) pss->pending_tail = nullptr;
    entry->next = nullptr;
    pss->pending_count -= 1;
    pss->pending_bytes -= entry->length;
    g_waiting_bytes -= entry->length;
    return entry;
}

// Handles one message whose turn has come, as the dispatcher would have on its arrival. A
// closing connection gets no answers, so nothing of it is handled.
void handle_pending(per_session_data* pss, pending_message* entry) {
    if (!pss->established || pss->outbound.overflowed) return;
    if (entry->dropped) {
        answer_dropped_message(pss->wsi, &entry->scan);
        return;
    }
    handle_parsed_message(pss->wsi, pss, entry->text, entry->length, entry->message,
                          entry->checked ? &entry->job.check : nullptr);
}

// Handles the connection's messages from the head of its list up to the first one still in
// the pool.
void run_ready(per_session_data* pss) {
    while (pss->pending_head != nullptr && !pss->pending_head->in_pool) {
        pending_message* entry = unlink_head(pss);
        handle_pending(pss, entry);
        free_pending(entry);
    }
    resume_when_drained(pss);
}

// Files entry at the end of the connection's list, sends its event to the pool (or checks it
// here when the pool takes no more) and runs what is ready.
void hold(per_session_data* pss, pending_message* entry) {
    if (entry->job.event != nullptr &&
        refuse_event_before_verify(pss, entry->job.event, &entry->job.check)) {
        entry->checked = true;  // refused before it costs a verification
    } else if (entry->job.event != nullptr) {
        entry->job.owner = entry;
        entry->in_pool = verify_pool_submit(&entry->job);
        if (!entry->in_pool) entry->job.check = check_event_for_ingest(entry->job.event);
        entry->checked = true;
    }
    append(pss, entry);
    pause_when_full(pss);
    run_ready(pss);
}

}  // namespace

bool hold_in_order(struct lws* wsi, per_session_data* pss, malloc_ptr* text, size_t len,
                   json_ptr* message) {
    if (pss == nullptr || wsi == nullptr || !pss->established) return false;
    cJSON* event = event_to_verify(message->get(), text->get(), len);
    if (pss->pending_head == nullptr && event == nullptr) return false;
    auto* entry = static_cast<pending_message*>(std::calloc(1, sizeof(pending_message)));
    if (entry == nullptr) return false;
    entry->text = text->release();
    entry->length = len;
    entry->message = message->release();
    entry->job.event = event;
    hold(pss, entry);
    return true;
}

bool hold_dropped_in_order(per_session_data* pss, const dropped_message_t* dropped) {
    if (pss == nullptr || pss->pending_head == nullptr || !dropped->following) return false;
    auto* entry = static_cast<pending_message*>(std::calloc(1, sizeof(pending_message)));
    if (entry == nullptr) return false;
    entry->dropped = true;
    entry->scan = *dropped;
    hold(pss, entry);
    return true;
}

void run_verified_messages(void) {
    verify_job_t* job = verify_pool_take_completed();
    while (job != nullptr) {
        verify_job_t* next = job->next;
        auto* entry = static_cast<pending_message*>(job->owner);
        entry->in_pool = false;
        if (entry->pss == nullptr) {
            free_pending(entry);  // its connection has closed
        } else {
            run_ready(entry->pss);
        }
        job = next;
    }
}

void forget_waiting_messages(per_session_data* pss) {
    while (pss->pending_head != nullptr) {
        pending_message* entry = unlink_head(pss);
        if (entry->in_pool) {
            entry->pss = nullptr;  // freed when the pool hands it back
        } else {
            free_pending(entry);
        }
    }
    pss->rx_paused = 0;
}

void finish_waiting_messages(void) {
    if (verify_pool_threads() == 0) return;
    verify_pool_stop();
    service_pass_begin();
    log_hold_lines(true);
    run_verified_messages();
    service_pass_end();
    log_hold_lines(false);
}
