// OK, EOSE, COUNT and CLOSED, built as cJSON arrays and printed by the one sender, so that their
// bytes are cJSON_Print's.
#include "net/replies.h"

#include <cjson/cJSON.h>

#include "metrics.h"
#include "net/outbound.h"

namespace {

// Every OK is built here, the refusals that replace OKs of a failed commit too, so every
// refusal is counted here by its reason's prefix, whichever code refused.
json_ptr ok_message(const char* event_id, bool accepted, const char* text) {
    if (!accepted) metrics_count_refusal(text);
    json_ptr message(cJSON_CreateArray());
    if (!message) return nullptr;
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("OK"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(event_id));
    cJSON_AddItemToArray(message.get(), cJSON_CreateBool(accepted));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(text));
    return message;
}

}  // namespace

void send_ok(struct lws* wsi, const char* event_id, bool accepted, const char* text,
             bool stored_now) {
    json_ptr message = ok_message(event_id, accepted, text);
    if (!message) return;
    send_relay_message(wsi, message.get(),
                       accepted && stored_now ? OUTBOUND_STORED_OK : OUTBOUND_PLAIN);
}

void send_eose(struct lws* wsi, const char* sub_id) {
    json_ptr message(cJSON_CreateArray());
    if (!message) return;
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("EOSE"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(sub_id));
    send_relay_message(wsi, message.get());
}

void send_count(struct lws* wsi, const char* sub_id, int64_t count) {
    json_ptr message(cJSON_CreateArray());
    if (!message) return;
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("COUNT"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(sub_id));
    cJSON* result = cJSON_CreateObject();
    // A double holds every count exactly up to 2^53, far past any file's rows.
    if (result != nullptr) cJSON_AddNumberToObject(result, "count", static_cast<double>(count));
    cJSON_AddItemToArray(message.get(), result);
    send_relay_message(wsi, message.get());
}

void send_closed(struct lws* wsi, const char* sub_id, const char* reason) {
    json_ptr message(cJSON_CreateArray());
    if (!message) return;
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("CLOSED"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(sub_id));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(reason));
    send_relay_message(wsi, message.get());
}

json_text_ptr print_refusal_of_ok(const char* ok_text, size_t length) {
    json_ptr ok(cJSON_ParseWithLength(ok_text, length));
    const cJSON* id = cJSON_GetArrayItem(ok.get(), 1);
    if (!cJSON_IsString(id) || id->valuestring == nullptr) return nullptr;
    json_ptr refusal = ok_message(id->valuestring, false, OK_STORE_FAILED);
    return refusal ? json_text_ptr(cJSON_Print(refusal.get())) : nullptr;
}
