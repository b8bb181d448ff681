// The members of a published event that ingestion reads, looked up once by name.
#pragma once

#include <cjson/cJSON.h>

// Each is the first member of that name, letter case ignored, or null when there is none.
struct event_members_t {
    const cJSON* id;
    const cJSON* pubkey;
    const cJSON* created_at;
    const cJSON* kind;
    const cJSON* content;
    const cJSON* sig;
    const cJSON* tags;
};

inline event_members_t find_event_members(const cJSON* event) {
    return {cJSON_GetObjectItem(event, "id"),         cJSON_GetObjectItem(event, "pubkey"),
            cJSON_GetObjectItem(event, "created_at"), cJSON_GetObjectItem(event, "kind"),
            cJSON_GetObjectItem(event, "content"),    cJSON_GetObjectItem(event, "sig"),
            cJSON_GetObjectItem(event, "tags")};
}
