// Parsed public keys of recent authors. Lifting an x-only key onto the curve costs about a tenth
// of an event's signature check, and the authors that publish most publish again and again.
#pragma once

#include <nostr_secp256k1.h>

// Parses the 32-byte x-only public key into pubkey, from the cache when the same bytes were
// parsed before on this thread. 1 when the key is valid, 0 when it is not (never cached).
int parse_pubkey_cached(nostr_secp256k1_xonly_pubkey* pubkey, const unsigned char bytes[32]);
