// Verification of a published event: the shapes of its members, the public key, the id
// against the SHA-256 of its serialisation, then the BIP-340 signature.
#pragma once

#include <cjson/cJSON.h>

// The NIP-01 check: member shapes, the public key, the id against the SHA-256 of the
// serialisation, then the BIP-340 signature. Returns 0 when valid; otherwise -1 and *reason
// (if not null) holds the OK message for the refusal. Logs nothing. Needs nostr_init.
int verify_event(cJSON* event, const char** reason = nullptr);

// The part of verify_event that needs no cryptography: the shapes of id, pubkey, sig,
// created_at, kind and content. Returns null when they hold, otherwise the OK message that
// verify_event gives for the first that does not.
const char* check_event_shape(const cJSON* event);
