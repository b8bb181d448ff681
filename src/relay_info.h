// The relay information document (NIP-11): what a client learns about the relay over HTTP
// before it connects, from constants compiled in here and the limits in relay_limits.h.
#pragma once

#include "handles.h"

// Compiled in: the relay has no configuration file.
constexpr const char* RELAY_NAME = "ostrel";
constexpr const char* RELAY_DESCRIPTION =
    "A Nostr relay (NIP-01) over plain WebSocket: every event whose id and signature verify is "
    "stored, and subscriptions get the stored matches, then EOSE, then new matches live.";
// The project's homepage. NIP-11 wants a URL in "software", so while this is empty the
// document leaves the member out rather than name something that is not one.
constexpr const char* RELAY_SOFTWARE_URL = "";
// The NIPs the relay implements; client-side ones are not listed.
constexpr int RELAY_SUPPORTED_NIPS[] = {1, 11};

// The document as compact JSON text (cJSON_PrintUnformatted; the caller frees it through the
// handle), or null when memory runs out. The version is the build's project version.
json_text_ptr relay_info_document();
