// The relay information document (NIP-11): what a client learns about the relay over HTTP
// before it connects, from constants compiled in here and the limits in relay_limits.h.
#pragma once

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
    bool relay_settings_t::*setting;  // null: always
};
constexpr supported_nip_t RELAY_SUPPORTED_NIPS[] = {{1, nullptr},
                                                    {9, &relay_settings_t::deletion},
                                                    {11, nullptr},
                                                    {40, &relay_settings_t::expiration},
                                                    {45, &relay_settings_t::count},
                                                    {77, nullptr}};

// The document as compact JSON text (cJSON_PrintUnformatted; the caller frees it through the
// handle), or null when memory runs out. The version is the build's project version.
json_text_ptr relay_info_document();
