/* Library entry points, error codes and their texts.
 * Call nostr_init() once before any elliptic-curve operation and nostr_cleanup() after the last.
 *
 * Threads: between nostr_init() and nostr_cleanup() every other function of the library may be
 * called from any number of threads at once (hashes, HMAC, HKDF, PBKDF2, keys, signing,
 * verification, ECDH, RFC 6979 nonces, BIP-32, BIP-39, the codecs, random bytes, the secp256k1
 * layer), as long as no two threads write the same caller buffer or streaming context. They
 * share only the secp256k1 context, which they read (its randomisation is done once, in
 * nostr_init()), and the hash block function chosen at first use, an atomic. nostr_init() and
 * nostr_cleanup() are not thread-safe: call them while no other call of the library runs. */
#ifndef OSTREL_NOSTR_COMMON_H
#define OSTREL_NOSTR_COMMON_H

#if defined(_WIN32)
#define NOSTR_API __declspec(dllexport)
#elif defined(__GNUC__)
#define NOSTR_API __attribute__((visibility("default")))
#else
#define NOSTR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes: 0 is success, every failure is negative. */
#define NOSTR_SUCCESS 0
#define NOSTR_ERROR_INVALID_INPUT -1
#define NOSTR_ERROR_CRYPTO_FAILED -2
#define NOSTR_ERROR_MEMORY_FAILED -3
#define NOSTR_ERROR_IO_FAILED -4
#define NOSTR_ERROR_NETWORK_FAILED -5
#define NOSTR_ERROR_NIP04_INVALID_FORMAT -10
#define NOSTR_ERROR_NIP04_DECRYPT_FAILED -11
#define NOSTR_ERROR_NIP04_BUFFER_TOO_SMALL -12
#define NOSTR_ERROR_NIP44_INVALID_FORMAT -13
#define NOSTR_ERROR_NIP44_DECRYPT_FAILED -14
#define NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL -15
#define NOSTR_ERROR_NIP05_INVALID_IDENTIFIER -16
#define NOSTR_ERROR_NIP05_HTTP_FAILED -17
#define NOSTR_ERROR_NIP05_JSON_PARSE_FAILED -18
#define NOSTR_ERROR_NIP05_NAME_NOT_FOUND -19
#define NOSTR_ERROR_NIP05_PUBKEY_MISMATCH -20
#define NOSTR_ERROR_EVENT_INVALID_STRUCTURE -30
#define NOSTR_ERROR_EVENT_INVALID_ID -31
#define NOSTR_ERROR_EVENT_INVALID_PUBKEY -32
#define NOSTR_ERROR_EVENT_INVALID_SIGNATURE -33
#define NOSTR_ERROR_EVENT_INVALID_TIMESTAMP -34
#define NOSTR_ERROR_EVENT_INVALID_KIND -35
#define NOSTR_ERROR_EVENT_INVALID_TAGS -36
#define NOSTR_ERROR_EVENT_INVALID_CONTENT -37

/* Creates and randomises the process-wide secp256k1 context.
 * Returns NOSTR_SUCCESS when the context exists afterwards (a second call keeps the first
 * context), NOSTR_ERROR_CRYPTO_FAILED when it could not be created or randomised.
 * Needs no free file descriptor (random bytes come from getrandom(2)).
 * Not thread-safe: call before any other use of the library. */
NOSTR_API int nostr_init(void);

/* Destroys the context; does nothing when the library is not initialised.
 * Not thread-safe: call after every other call of the library has returned. */
NOSTR_API void nostr_cleanup(void);

/* Returns the fixed message of an error code, "Unknown error" for an unassigned one.
 * The text is static: never null, never to be freed. */
NOSTR_API const char* nostr_strerror(int error_code);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_NOSTR_COMMON_H */
