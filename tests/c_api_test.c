/* Compiles every public header as C and calls the library from a C program. */
#include <stdio.h>
#include <string.h>

#include "nostr_common.h"
#include "nostr_secp256k1.h"
#include "utils.h"

int main(void) {
    if (nostr_init() != NOSTR_SUCCESS) return 1;
    if (strcmp(nostr_strerror(NOSTR_ERROR_INVALID_INPUT), "Invalid input") != 0) return 2;
    unsigned char digest[32];
    char hex[65];
    if (nostr_sha256((const unsigned char*)"abc", 3, digest) != 0) return 3;
    nostr_bytes_to_hex(digest, sizeof digest, hex);
    if (strcmp(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") != 0) return 4;
    if (sizeof(nostr_secp256k1_keypair) != 96 || sizeof(nostr_sha256_ctx) != 112) return 5;
    nostr_cleanup();
    puts("C API: ok");
    return 0;
}
