// Write refusals for want of AUTH. The challenge goes out before a refusal that asks for AUTH,
// so that a client of a relay that keeps it back can answer and send the event again.
#include "access/auth_writes.h"

#include <utils.h>

#include <cstring>

#include "access/auth_settings.h"
#include "access/connection_auth.h"
#include "net/replies.h"
#include "net/websocket_server.h"
#include "relay_log.h"

namespace {

constexpr const char* REASON_WRITE_AUTH =
    "auth-required: this relay only accepts events from authenticated clients";
constexpr const char* REASON_PROTECTED_AUTH =
    "auth-required: this event is protected; authenticate as its author to publish it";
constexpr const char* REASON_PROTECTED_OTHER =
    "restricted: this event is protected; only its author may publish it";

// True when the event carries NIP-70's mark: a tag whose name is "-".
bool is_protected(const cJSON* event) {
    const cJSON* tags = cJSON_GetObjectItem(event, "tags");
    if (!cJSON_IsArray(tags)) return false;
    for (const cJSON* tag = tags->child; tag != nullptr; tag = tag->next) {
        const cJSON* name = cJSON_GetArrayItem(tag, 0);
        if (cJSON_IsArray(tag) && cJSON_IsString(name) && name->valuestring != nullptr &&
            std::strcmp(name->valuestring, "-") == 0)
            return true;
    }
    return false;
}

// True when the connection has proved the event's pubkey.
bool authenticated_as_author(const per_session_data* pss, const cJSON* event) {
    const cJSON* pubkey = cJSON_GetObjectItem(event, "pubkey");
    unsigned char bytes[32];
    return cJSON_IsString(pubkey) && pubkey->valuestring != nullptr &&
           std::strlen(pubkey->valuestring) == 64 &&
           nostr_hex_to_bytes(pubkey->valuestring, bytes, 32) == 0 &&
           session_authenticated_as(pss, bytes);
}

}  // namespace

const char* auth_write_refusal(const per_session_data* pss, const cJSON* event) {
    const bool authenticated = session_is_authenticated(pss);
    if (g_auth_settings.writes_require_auth && !authenticated) return REASON_WRITE_AUTH;
    if (!g_auth_settings.protected_events || !is_protected(event)) return nullptr;
    if (!authenticated) return REASON_PROTECTED_AUTH;
    return authenticated_as_author(pss, event) ? nullptr : REASON_PROTECTED_OTHER;
}

bool refuse_write_without_auth(struct lws* wsi, per_session_data* pss, const cJSON* event) {
    if (!g_auth_settings.writes_require_auth && !g_auth_settings.protected_events) return false;
    const char* reason = auth_write_refusal(pss, event);
    if (reason == nullptr) return false;
    if (std::strncmp(reason, "auth-required:", 14) == 0) send_auth_challenge(wsi, pss);
    log_formatted(log_warning, LOG_LINE_SIZE, "Event refused from %s (%s)",
                  pss != nullptr ? pss->client_ip : "unknown", reason);
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    if (cJSON_IsString(id) && id->valuestring != nullptr)
        send_ok(wsi, id->valuestring, false, reason);
    return true;
}
