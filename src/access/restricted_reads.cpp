// Restricted reads: the REQ and COUNT refusal, the reader's pubkeys for the stored-event
// statement (filter_sql.cpp writes the condition) and the test of a live delivery.
#include "access/restricted_reads.h"

#include <utils.h>

#include <cstdlib>
#include <cstring>

#include "access/auth_settings.h"
#include "access/connection_auth.h"
#include "events/json_number.h"
#include "handles.h"
#include "net/replies.h"
#include "net/websocket_server.h"
#include "relay_limits.h"
#include "relay_log.h"

namespace {

// True when the text is 64 hex characters naming one of the connection's pubkeys.
bool names_reader(const char* hex, const per_session_data* pss) {
    unsigned char bytes[32];
    return hex != nullptr && std::strlen(hex) == 64 && nostr_hex_to_bytes(hex, bytes, 32) == 0 &&
           session_authenticated_as(pss, bytes);
}

// The value of a ["p", value, ...] tag; null for any other tag, or one of the wrong shape
// (matching passes those over too).
const char* p_tag_value(const cJSON* tag) {
    // Both lookups run before the tag is known to be an array. cJSON walks an object's children by
    // index too, so the cJSON_IsArray test below is what turns away an object whose first member
    // holds "p".
    const cJSON* name = cJSON_GetArrayItem(tag, 0);
    const cJSON* value = cJSON_GetArrayItem(tag, 1);
    if (!cJSON_IsArray(tag) || !cJSON_IsString(name) || name->valuestring == nullptr ||
        std::strcmp(name->valuestring, "p") != 0 || !cJSON_IsString(value))
        return nullptr;
    return value->valuestring;
}

// True when a p tag of the event names one of the connection's pubkeys.
bool p_tag_names_reader(const cJSON* tags, const per_session_data* pss) {
    for (const cJSON* tag = tags != nullptr ? tags->child : nullptr; tag != nullptr;
         tag = tag->next) {
        if (names_reader(p_tag_value(tag), pss)) return true;
    }
    return false;
}

}  // namespace

bool filter_asks_only_restricted(const cJSON* filter_json) {
    const cJSON* kinds = cJSON_GetObjectItem(filter_json, "kinds");
    if (!cJSON_IsArray(kinds)) return false;
    // Counts the numbers seen, so that a list without any is not taken as restricted. With 4 and
    // 1059 restricted, [4, 1059] counts 2 and gives true, [4, 1] returns false at the 1, and [] or
    // ["x"] counts 0 and gives false.
    int restricted = 0;
    for (const cJSON* k = kinds->child; k != nullptr; k = k->next) {
        if (!cJSON_IsNumber(k)) continue;  // matching skips elements of the wrong type
        if (!is_restricted_kind(json_number_to_int32(k))) return false;
        ++restricted;
    }
    return restricted > 0;
}

bool filter_may_match_restricted(const subscription_filter_t* filter) {
    if (!g_auth_settings.restricted_reads || g_auth_settings.restricted_kinds.empty()) return false;
    // A filter without a kinds list matches on its other fields alone, so a restricted event can
    // be among its results.
    if (filter->kinds == nullptr) return true;
    for (const cJSON* k = filter->kinds->child; k != nullptr; k = k->next) {
        if (cJSON_IsNumber(k) && is_restricted_kind(json_number_to_int32(k))) return true;
    }
    return false;
}

const char* restricted_query_refusal(const cJSON* filters, const per_session_data* pss) {
    // Having authenticated as any pubkey is enough to pass here; whether a given event may reach
    // that pubkey is decided per event, by restricted_event_visible for live ones.
    if (!g_auth_settings.restricted_reads || session_is_authenticated(pss)) return nullptr;
    int objects = 0;
    for (const cJSON* e = filters->child;
         e != nullptr && objects < g_limits.filters_per_subscription; e = e->next) {
        // Elements that are not objects use up none of the limit: with a limit of 1, ["x", {A},
        // {B}] tests A and leaves B out.
        if (!cJSON_IsObject(e)) continue;
        ++objects;
        if (filter_asks_only_restricted(e)) return CLOSED_RESTRICTED_AUTH;
    }
    return nullptr;
}

bool refuse_restricted_query(const char* sub_id, const cJSON* filters, struct lws* wsi,
                             per_session_data* pss) {
    const char* refusal = restricted_query_refusal(filters, pss);
    if (refusal == nullptr) return false;
    // The challenge goes out before the CLOSED, so a client that reads "auth-required" already
    // holds what it must sign.
    send_auth_challenge(wsi, pss);
    log_formatted(log_warning, LOG_LINE_SIZE,
                  "Refused '%.64s' from %s: it asks for restricted kinds before AUTH", sub_id,
                  pss != nullptr ? pss->client_ip : "unknown");
    send_closed(wsi, sub_id, refusal);
    return true;
}

char* restricted_reader_pubkeys(const per_session_data* reader) {
    const unsigned char* const* pubkeys = nullptr;
    const int count = session_auth_pubkeys(reader, &pubkeys);
    if (count == 0) return nullptr;
    json_ptr list(cJSON_CreateArray());
    for (int i = 0; list && i < count; ++i) {
        char hex[65];
        nostr_bytes_to_hex(pubkeys[i], 32, hex);
        // A failed cJSON_CreateString gives null, which cJSON refuses to add, so this one test
        // covers both failures. The whole list is then given up rather than returned with a pubkey
        // missing.
        if (!cJSON_AddItemToArray(list.get(), cJSON_CreateString(hex))) return nullptr;
    }
    return list ? cJSON_PrintUnformatted(list.get()) : nullptr;
}

void describe_restricted_event(const filter_event_t* view, restricted_event_t* event) {
    *event = restricted_event_t{};
    event->restricted = view->has_kind && is_restricted_kind(view->kind);
    if (!event->restricted) return;
    // An author that does not decode leaves has_author false, and then only a p tag can admit a
    // reader.
    event->has_author = view->pubkey != nullptr && std::strlen(view->pubkey) == 64 &&
                        nostr_hex_to_bytes(view->pubkey, event->author, 32) == 0;
    event->tags = view->tags;
    const int tags = cJSON_GetArraySize(view->tags);
    // cJSON gives size 0 for null tags as well. Marking the empty list as decoded keeps
    // restricted_event_visible from going back to the tags.
    if (tags == 0) {
        event->recipients_decoded = true;
        return;
    }
    // One slot for each tag is the upper bound, as each tag adds at most one pubkey: 5 tags with 2
    // valid p tags take 160 bytes and end with recipient_count 2.
    event->recipients =
        static_cast<unsigned char(*)[32]>(std::malloc(32 * static_cast<size_t>(tags)));
    if (event->recipients == nullptr) return;  // each test reads the tags itself
    event->recipients_decoded = true;
    for (const cJSON* tag = view->tags->child; tag != nullptr; tag = tag->next) {
        const char* value = p_tag_value(tag);
        // The count moves on only after a full decode, so a slot left half written by a bad value
        // is overwritten by the next p tag or never read.
        if (value != nullptr && std::strlen(value) == 64 &&
            nostr_hex_to_bytes(value, event->recipients[event->recipient_count], 32) == 0)
            ++event->recipient_count;
    }
}

void release_restricted_event(restricted_event_t* event) {
    // Freeing null is harmless, so this suits unrestricted events and a second call.
    // recipient_count keeps its value, so the event must not be tested after its release.
    std::free(event->recipients);
    event->recipients = nullptr;
}

bool restricted_event_visible(const restricted_event_t* event, const per_session_data* pss) {
    if (!event->restricted) return true;
    if (!session_is_authenticated(pss)) return false;
    if (event->has_author && session_authenticated_as(pss, event->author)) return true;
    // Without the decoded list each test decodes the p tags again: slower, with the same answer.
    // This reads the described event's own tags, which must still be alive.
    if (!event->recipients_decoded) return p_tag_names_reader(event->tags, pss);
    for (int i = 0; i < event->recipient_count; ++i) {
        if (session_authenticated_as(pss, event->recipients[i])) return true;
    }
    return false;
}
