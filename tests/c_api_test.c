/* Compiles every public header as C and calls the library from a C program. The headers are
 * included as a consumer includes them (<ostrel/...>), here from the build tree's copy of the
 * installed layout. */
#include <ostrel/nostr_common.h>
#include <ostrel/nostr_nip19.h>
#include <ostrel/nostr_nip44.h>
#include <ostrel/nostr_secp256k1.h>
#include <ostrel/utils.h>
#include <stdio.h>
#include <string.h>

/* Each check returns its own status when it fails, so the exit status names the step that broke;
   only the two key derivations share 9. */
int main(void) {
    if (nostr_init() != NOSTR_SUCCESS) return 1;
    if (strcmp(nostr_strerror(NOSTR_ERROR_INVALID_INPUT), "Invalid input") != 0) return 2;
    unsigned char digest[32];
    char hex[65];
    if (nostr_sha256((const unsigned char*)"abc", 3, digest) != 0) return 3;
    nostr_bytes_to_hex(digest, sizeof digest, hex);
    if (strcmp(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") != 0)
        return 4;
    if (sizeof(nostr_secp256k1_keypair) != 96 || sizeof(nostr_sha256_ctx) != 112) return 5;
    {
        /* The initializer sets the first byte to 1 and the rest to 0, a non-zero value that serves
           below both as npub bytes and as a private key. */
        static const unsigned char key[32] = {1};
        char npub[64], payload[200], plain[16];
        unsigned char back[32], conversation[32];
        char prefix[8];
        size_t plain_len = 0;
        nostr_nip19_entity_t entity;
        memset(&entity, 0, sizeof entity);
        /* 63 is "npub" (4), the separator (1), 32 bytes in 5-bit characters (52) and the checksum
           (6); the 64-byte buffer just fits it with its terminator. */
        if (nostr_nip19_encode("npub", key, npub, sizeof npub) != 63) return 6;
        if (nostr_nip19_decode(npub, prefix, back) != 0 || memcmp(back, key, 32) != 0) return 7;
        if (nostr_nip19_decode_entity(npub, &entity) != -1) return 8;
        /* From here back holds the public key of key, no longer the decoded bytes. */
        if (nostr_ec_public_key_from_private_key(key, back) != 0) return 9;
        if (nostr_nip44_conversation_key(key, back, conversation) != 0) return 9;
        /* Two bytes of text are padded to 32, so the payload is 1 + 32 + 2 + 32 + 32 = 99 bytes,
           which is 132 characters in base64. */
        if (nostr_nip44_encrypt(conversation, NULL, "hi", 2, payload, sizeof payload) != 132)
            return 10;
        if (nostr_nip44_decrypt(conversation, payload, plain, sizeof plain, &plain_len) != 0)
            return 11;
        if (plain_len != 2 || strcmp(plain, "hi") != 0) return 12;
    }
    nostr_cleanup();
    puts("C API: ok");
    return 0;
}
