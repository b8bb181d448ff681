// AUTH: the id and signature through ingestion's one check (on the verification pool when it
// runs), then kind, time, challenge and relay, cheapest first; a proved pubkey joins the
// connection's record.
#include "access/auth_message.h"

#include <utils.h>

#include <cstring>
#include <ctime>
#include <string>

#include "access/auth_settings.h"
#include "access/connection_auth.h"
#include "access/relay_url.h"
#include "events/event_members.h"
#include "events/json_number.h"
#include "net/replies.h"
#include "net/websocket_server.h"
#include "relay_log.h"

namespace {

constexpr const char* REASON_KIND = "invalid: an AUTH event must be of kind 22242";
constexpr const char* REASON_TIME =
    "invalid: the AUTH event's created_at is more than 10 minutes "
    "from now";
constexpr const char* REASON_CHALLENGE =
    "invalid: the AUTH event's challenge tag does not match this connection's challenge";
constexpr const char* REASON_RELAY = "invalid: the AUTH event's relay tag does not name this relay";
constexpr const char* REASON_NO_RECORD = "error: this connection cannot authenticate";
constexpr const char* REASON_TOO_MANY =
    "restricted: a connection may authenticate as at most 16 pubkeys";
static_assert(MAX_AUTH_PUBKEYS_PER_CONNECTION == 16, "the refusal names the limit");

// The second element of the first tag named name, or null when there is none.
const char* tag_value(const cJSON* tags, const char* name) {
    if (!cJSON_IsArray(tags)) return nullptr;
    for (const cJSON* tag = tags->child; tag != nullptr; tag = tag->next) {
        const cJSON* key = cJSON_GetArrayItem(tag, 0);
        const cJSON* value = cJSON_GetArrayItem(tag, 1);
        if (!cJSON_IsString(key) || key->valuestring == nullptr ||
            std::strcmp(key->valuestring, name) != 0)
            continue;
        return cJSON_IsString(value) ? value->valuestring : nullptr;
    }
    return nullptr;
}

// Records the event's pubkey for the connection: null, or the refusal.
const char* record_pubkey(per_session_data* pss, const cJSON* event) {
    const cJSON* pubkey = cJSON_GetObjectItem(event, "pubkey");
    unsigned char bytes[32];
    if (!cJSON_IsString(pubkey) || nostr_hex_to_bytes(pubkey->valuestring, bytes, 32) != 0)
        return REASON_NO_RECORD;  // verified events always have one
    if (connection_auth_add(pss, bytes) != 0) return REASON_TOO_MANY;
    log_formatted(log_success, LOG_LINE_SIZE, "Connection from %s authenticated as %.16s...",
                  pss->client_ip, pubkey->valuestring);
    return nullptr;
}

}  // namespace

const char* check_auth_fields(const cJSON* event, const char* challenge, const char* public_url,
                              int64_t now) {
    const event_members_t m = find_event_members(event);
    if (json_number_to_int32(m.kind) != AUTH_EVENT_KIND) return REASON_KIND;
    const int64_t created_at = json_number_to_int64(m.created_at);
    // Compared without subtracting, which could overflow for a hostile created_at.
    if (created_at < now - AUTH_EVENT_MAX_SKEW_SECONDS ||
        created_at > now + AUTH_EVENT_MAX_SKEW_SECONDS)
        return REASON_TIME;
    const char* given = tag_value(m.tags, "challenge");
    if (challenge == nullptr || given == nullptr || std::strcmp(given, challenge) != 0)
        return REASON_CHALLENGE;
    const char* relay = tag_value(m.tags, "relay");
    if (relay == nullptr || !same_relay_url(relay, public_url)) return REASON_RELAY;
    return nullptr;
}

void handle_auth_message(struct lws* wsi, per_session_data* pss, const cJSON* message,
                         const event_check_t* checked) {
    cJSON* event = cJSON_GetArrayItem(message, 1);
    if (!cJSON_IsObject(event)) return;
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id) || id->valuestring == nullptr) return;
    bool sent = false;
    const char* challenge = connection_challenge(pss, &sent);
    const char* reason = challenge == nullptr ? REASON_NO_RECORD : nullptr;
    if (reason == nullptr) {
        const event_check_t check = checked != nullptr ? *checked : check_event_for_ingest(event);
        reason = check.reason;
    }
    if (reason == nullptr) {
        reason = check_auth_fields(event, challenge, g_auth_settings.public_url.c_str(),
                                   static_cast<int64_t>(std::time(nullptr)));
    }
    // A client that answered before it was challenged gets the challenge now, to try again.
    if (reason != nullptr && !sent) send_auth_challenge(wsi, pss);
    if (reason == nullptr) reason = record_pubkey(pss, event);
    if (reason != nullptr) {
        log_formatted(log_warning, LOG_LINE_SIZE, "AUTH refused from %s (%s)",
                      pss != nullptr ? pss->client_ip : "unknown", reason);
    }
    send_ok(wsi, id->valuestring, reason == nullptr, reason != nullptr ? reason : "");
}
