// The relay information document (NIP-11), built from the configured identity and limits and
// the event rules that are on.
#include "relay_info.h"

#include <cjson/cJSON.h>

#include "access/auth_settings.h"
#include "access/write_policy.h"
#include "config.h"
#include "relay_limits.h"
#include "relay_settings.h"
#include "subscriptions/subscription_manager.h"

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

// Adds a policy setting that is on (above 0); one that is off is left out, as before there were
// such settings.
bool add_setting(cJSON* limits, const char* name, int64_t value) {
    return value <= 0 || add_number(limits, name, static_cast<double>(value));
}

// The write policy's limits that the document has names for.
bool add_policy_limits(cJSON* limits) {
    const write_policy_settings_t& s = g_write_policy.settings;
    return add_setting(limits, "min_pow_difficulty", s.min_pow_difficulty) &&
           add_setting(limits, "created_at_lower_limit", s.max_age_seconds) &&
           add_setting(limits, "created_at_upper_limit", s.max_future_seconds) &&
           add_setting(limits, "max_event_tags", s.max_tags) &&
           add_setting(limits, "max_content_length", s.max_content_length);
}

// The "limitation" member: what the relay refuses or clamps, as it is in force.
bool add_limitation(cJSON* document) {
    cJSON* limits = cJSON_AddObjectToObject(document, "limitation");
    if (limits == nullptr) return false;
    return add_number(limits, "max_message_length", static_cast<double>(g_limits.message_size)) &&
           add_number(limits, "max_subscriptions",
                      g_subscription_manager.max_subscriptions_per_client) &&
           add_number(limits, "max_filters", g_limits.filters_per_subscription) &&
           add_number(limits, "max_limit", g_limits.max_query_limit) &&
           add_number(limits, "max_subid_length", g_limits.subscription_id_length) &&
           add_number(limits, "default_limit", g_limits.default_query_limit) &&
           // Not a standard key: the values of one filter's lists together.
           add_number(limits, "max_filter_values", MAX_FILTER_VALUES) &&
           // A client must authenticate before the relay takes its events.
           add_bool(limits, "auth_required", g_auth_settings.writes_require_auth) &&
           add_bool(limits, "payment_required", false) &&
           add_bool(limits, "restricted_writes",
                    g_auth_settings.writes_require_auth ||
                        write_policy_restricts_writes(g_write_policy)) &&
           add_policy_limits(limits);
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
        if (n.auth_setting != nullptr && !(g_auth_settings.*n.auth_setting)) continue;
        if (!add_nip(nips, n.nip)) return false;
    }
    return true;
}

// Adds text as member name unless it is empty (NIP-11 members are optional).
bool add_text(cJSON* document, const char* name, const std::string& text) {
    return text.empty() || cJSON_AddStringToObject(document, name, text.c_str()) != nullptr;
}

// The configured identity; the version is the build's.
bool add_identity(cJSON* document) {
    const relay_identity_t& info = g_relay_config.info;
    return add_text(document, "name", info.name) &&
           add_text(document, "description", info.description) &&
           add_text(document, "pubkey", info.pubkey) &&
           add_text(document, "contact", info.contact) && add_text(document, "icon", info.icon) &&
           add_text(document, "banner", info.banner) &&
           add_text(document, "software", info.software) &&
           add_text(document, "privacy_policy", info.privacy_policy) &&
           add_text(document, "terms_of_service", info.terms_of_service) &&
           cJSON_AddStringToObject(document, "version", OSTREL_VERSION) != nullptr;
}

}  // namespace

json_text_ptr relay_info_document() {
    json_ptr document(cJSON_CreateObject());
    if (!document || !add_identity(document.get()) || !add_supported_nips(document.get()) ||
        !add_limitation(document.get()))
        return nullptr;
    return json_text_ptr(cJSON_PrintUnformatted(document.get()));
}
