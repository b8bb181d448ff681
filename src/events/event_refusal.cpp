// EVENT messages refused before they are parsed or verified, each with its OK when the event
// id can be read: too large to join, not valid JSON, or holding escaped NULs.
#include "events/event_refusal.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "net/replies.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"

namespace {

constexpr std::string_view NUL_ESCAPE = "\\u0000";

// Sends the OK false when the scan read an EVENT message's id.
void answer_scanned(struct lws* wsi, const raw_event_scan_t& scan, const char* reason) {
    const char* id = raw_event_scan_id(&scan);
    if (id == nullptr) return;
    log_formatted(log_info, LOG_LINE_SIZE, "Refused event %s: %s", id, reason);
    send_ok(wsi, id, false, reason);
}

}  // namespace

void start_dropped_message(per_session_data* pss, const void* piece, size_t len) {
    dropped_message_t* dropped = &pss->rx_dropped;
    std::memset(dropped, 0, sizeof *dropped);
    dropped->following = 1;
    raw_event_scan_feed(&dropped->scan, pss->rx_message, pss->rx_length);
    raw_event_scan_feed(&dropped->scan, static_cast<const char*>(piece), len);
}

void follow_dropped_message(per_session_data* pss, const void* piece, size_t len) {
    dropped_message_t* dropped = &pss->rx_dropped;
    if (!dropped->following) return;
    raw_event_scan_feed(&dropped->scan, static_cast<const char*>(piece), len);
}

const char* event_too_large_reason() {
    // Formatted when first asked for: the limit is set before the relay serves.
    static char reason[64];
    if (reason[0] == '\0')
        std::snprintf(reason, sizeof reason, "invalid: event is larger than %zu bytes",
                      g_limits.message_size);
    return reason;
}

void answer_dropped_message(struct lws* wsi, dropped_message_t* dropped) {
    if (dropped->following) answer_scanned(wsi, dropped->scan, event_too_large_reason());
    std::memset(dropped, 0, sizeof *dropped);
}

void refuse_unparsable_event(struct lws* wsi, const char* text, size_t len) {
    answer_scanned(wsi, raw_event_scan_text(text, len), REASON_EVENT_NOT_JSON);
}

bool refuse_event_with_nul(struct lws* wsi, const cJSON* message, const char* text, size_t len) {
    // Most messages hold no such escape: only those are scanned.
    if (std::string_view(text, len).find(NUL_ESCAPE) == std::string_view::npos) return false;
    const cJSON* type = cJSON_GetArrayItem(message, 0);
    const cJSON* event = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsString(type) || type->valuestring == nullptr ||
        std::strcmp(type->valuestring, "EVENT") != 0 || !cJSON_IsObject(event))
        return false;
    const raw_event_scan_t scan = raw_event_scan_text(text, len);
    if (!raw_event_scan_has_nul(&scan)) return false;
    // The id as the relay reads it everywhere else, so the OK names what the client sent.
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    log_info("Refused an event holding NUL characters");
    if (cJSON_IsString(id) && id->valuestring != nullptr)
        send_ok(wsi, id->valuestring, false, REASON_EVENT_NUL);
    return true;
}
