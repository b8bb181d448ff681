// Start-up and shut-down of the crypto layer: the secp256k1 context.
#include "nostr_secp256k1.h"
#include "utils.h"

extern "C" int nostr_crypto_init(void) { return nostr_secp256k1_context_create() == 1 ? 0 : -1; }

extern "C" void nostr_crypto_cleanup(void) { nostr_secp256k1_context_destroy(); }
