/* NIP-44 version 2 encrypted payloads: a conversation key from ECDH and HKDF, then per message
 * ChaCha20 over padded plaintext, HMAC-SHA256 over nonce and ciphertext, Base64 text. Plaintexts
 * of 1..65535 bytes. Every buffer belongs to the caller; nothing is logged. */
#ifndef OSTREL_NOSTR_NIP44_H
#define OSTREL_NOSTR_NIP44_H

#include <stddef.h>

#include "nostr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest plaintext in bytes, and the longest payload in characters (without its NUL). */
#define NOSTR_NIP44_MAX_PLAINTEXT 65535
#define NOSTR_NIP44_MAX_PAYLOAD 87472

/* The conversation key (32 bytes) shared by secret_key's owner and public_key_x's owner:
 * HKDF-extract(salt "nip44-v2", x coordinate of secret_key * P) for the point P with x
 * coordinate public_key_x; either party's (secret, other's public) pair gives the same key.
 * Needs nostr_init(). Returns 0, or -1 for an invalid secret key (0 or not below the group
 * order), an x that is not on the curve, a null pointer or no library context. */
NOSTR_API int nostr_nip44_conversation_key(const unsigned char secret_key[32],
                                           const unsigned char public_key_x[32],
                                           unsigned char conversation_key[32]);

/* The payload length in characters (without NUL) that nostr_nip44_encrypt writes for a
 * plaintext of plaintext_len bytes; 0 when plaintext_len is outside 1..65535. */
NOSTR_API size_t nostr_nip44_payload_length(size_t plaintext_len);

/* Encrypts plaintext_len bytes of plaintext (any bytes, NULs included) into a NUL-terminated
 * Base64 payload. nonce32 is 32 bytes, or null for 32 fresh random bytes; never repeat a nonce
 * under one conversation key. capacity must be at least nostr_nip44_payload_length() + 1.
 * Returns the payload's length without its NUL, or
 *   NOSTR_ERROR_NIP44_INVALID_FORMAT    a null pointer, or a length outside 1..65535;
 *   NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL  capacity too small (nothing written);
 *   NOSTR_ERROR_CRYPTO_FAILED           no random bytes, or the hash failed;
 *   NOSTR_ERROR_MEMORY_FAILED           no memory for the working buffer. */
NOSTR_API int nostr_nip44_encrypt(const unsigned char conversation_key[32],
                                  const unsigned char* nonce32, const char* plaintext,
                                  size_t plaintext_len, char* payload, size_t capacity);

/* Authenticates and decrypts a NUL-terminated payload: plaintext receives the bytes and a NUL,
 * *plaintext_len their count. A capacity of strlen(payload) always suffices. Returns 0, or
 *   NOSTR_ERROR_NIP44_INVALID_FORMAT    a null pointer, a version other than 2 (a leading '#'
 *                                       included), a length outside 132..87472 characters,
 *                                       text that is not padded Base64, or bad padding inside
 *                                       an authentic payload;
 *   NOSTR_ERROR_NIP44_DECRYPT_FAILED    the MAC does not match (wrong key or altered payload);
 *   NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL  capacity below *plaintext_len + 1 (*plaintext_len is
 *                                       set, plaintext untouched);
 *   NOSTR_ERROR_CRYPTO_FAILED / NOSTR_ERROR_MEMORY_FAILED as for nostr_nip44_encrypt. */
NOSTR_API int nostr_nip44_decrypt(const unsigned char conversation_key[32], const char* payload,
                                  char* plaintext, size_t capacity, size_t* plaintext_len);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_NOSTR_NIP44_H */
