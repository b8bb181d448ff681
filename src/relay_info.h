// The relay information document (NIP-11): what a client learns about the relay over HTTP
// before it connects, from constants compiled in here and the limits in relay_limits.h.
#pragma once

#include "access/auth_settings.h"
#include "handles.h"
#include "relay_settings.h"

// The identity of a relay whose configuration names none (config.h).
constexpr const char* RELAY_NAME = "ostrel";
constexpr const char* RELAY_DESCRIPTION =
    "A Nostr relay (NIP-01) over plain WebSocket: every event whose id and signature verify is "
    "stored, and subscriptions get the stored matches, then EOSE, then new matches live.";
// The project's homepage. NIP-11 wants a URL in "software", so while this is empty the
// document leaves the member out rather than name something that is not one.
constexpr const char* RELAY_SOFTWARE_URL = "";
// The NIPs the relay implements, ascending; client-side ones are not listed. One with a setting
// (relay_settings.h) is listed only while that setting is on.
struct supported_nip_t {
    int nip;
    bool relay_settings_t::*setting;      // null: always, unless auth_setting is set
    bool auth_settings_t::*auth_setting;  // an authentication setting (auth_settings.h) instead
};
constexpr supported_nip_t RELAY_SUPPORTED_NIPS[] = {
    {1, nullptr, nullptr},
    {9, &relay_settings_t::deletion, nullptr},
    {11, nullptr, nullptr},
    {40, &relay_settings_t::expiration, nullptr},
    {42, nullptr, &auth_settings_t::enabled},
    {45, &relay_settings_t::count, nullptr},
    {70, nullptr, &auth_settings_t::protected_events},
    {77, nullptr, nullptr}};

// The document as compact JSON text (cJSON_PrintUnformatted; the caller frees it through the
// handle), or null when memory runs out. The version is the build's project version.
json_text_ptr relay_info_document();
