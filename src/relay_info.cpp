// The relay information document (NIP-11), built from compiled-in constants and limits and the
// event rules that are on.
#include "relay_info.h"

#include <cjson/cJSON.h>

#include "relay_limits.h"
#include "relay_settings.h"

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION (the project version) comes from the build"
#endif

namespace {

bool add_number(cJSON* object, const char* name, double value) {
    return cJSON_AddNumberToObject(object, name, value) != nullptr;
}

bool add_bool(cJSON* object, const char* name, bool value) {
    return cJSON_AddBoolToObject(object, name, value) != nullptr;
}

// The "limitation" member: what the relay refuses or clamps, as relay_limits.h compiles it.
bool add_limitation(cJSON* document) {
    cJSON* limits = cJSON_AddObjectToObject(document, "limitation");
    if (limits == nullptr) return false;
    return add_number(limits, "max_message_length", static_cast<double>(MAX_MESSAGE_SIZE)) &&
           add_number(limits, "max_subscriptions", MAX_SUBSCRIPTIONS_PER_CLIENT) &&
           add_number(limits, "max_filters", MAX_FILTERS_PER_SUBSCRIPTION) &&
           add_number(limits, "max_limit", MAX_QUERY_LIMIT) &&
           add_number(limits, "max_subid_length", static_cast<double>(SUBSCRIPTION_ID_SIZE - 1)) &&
           add_number(limits, "default_limit", DEFAULT_QUERY_LIMIT) &&
           // Not a standard key: the values of one filter's lists together.
           add_number(limits, "max_filter_values", MAX_FILTER_VALUES) &&
           add_bool(limits, "auth_required", false) &&
           add_bool(limits, "payment_required", false) &&
           add_bool(limits, "restricted_writes", false);
}

bool add_nip(cJSON* nips, int nip) {
    cJSON* number = cJSON_CreateNumber(nip);
    if (number != nullptr && cJSON_AddItemToArray(nips, number)) return true;
    cJSON_Delete(number);
    return false;
}

// The NIPs the relay implements, ascending; those with a setting only while it is on.
bool add_supported_nips(cJSON* document) {
    cJSON* nips = cJSON_AddArrayToObject(document, "supported_nips");
    if (nips == nullptr) return false;
    for (const supported_nip_t& n : RELAY_SUPPORTED_NIPS) {
        if (n.setting != nullptr && !(g_relay_settings.*n.setting)) continue;
        if (!add_nip(nips, n.nip)) return false;
    }
    return true;
}

bool add_identity(cJSON* document) {
    if (cJSON_AddStringToObject(document, "name", RELAY_NAME) == nullptr) return false;
    if (cJSON_AddStringToObject(document, "description", RELAY_DESCRIPTION) == nullptr)
        return false;
    if (RELAY_SOFTWARE_URL[0] != '\0' &&
        cJSON_AddStringToObject(document, "software", RELAY_SOFTWARE_URL) == nullptr)
        return false;
    return cJSON_AddStringToObject(document, "version", OSTREL_VERSION) != nullptr;
}

}  // namespace

json_text_ptr relay_info_document() {
    json_ptr document(cJSON_CreateObject());
    if (!document || !add_identity(document.get()) || !add_supported_nips(document.get()) ||
        !add_limitation(document.get()))
        return nullptr;
    return json_text_ptr(cJSON_PrintUnformatted(document.get()));
}
