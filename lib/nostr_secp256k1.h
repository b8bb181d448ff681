/* The process-wide secp256k1 context, random bytes, and a thin layer over libsecp256k1 that
 * supplies that context itself. Every operation returns 1 for success or a valid input and 0
 * otherwise, also when the library is not initialised or a required pointer is null. */
#ifndef OSTREL_NOSTR_SECP256K1_H
#define OSTREL_NOSTR_SECP256K1_H

#include <stddef.h>
#include <stdint.h>

#include "nostr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque records, byte for byte the libsecp256k1 records they stand for. Caller-owned. */
typedef struct {
    unsigned char data[64];
} nostr_secp256k1_pubkey;

typedef struct {
    unsigned char data[64];
} nostr_secp256k1_xonly_pubkey;

typedef struct {
    unsigned char data[96];
} nostr_secp256k1_keypair;

/* ECDH hash function, libsecp256k1's shape: writes the output from the 32-byte x and y
 * coordinates of the shared point; returns 1 on success. */
typedef int (*nostr_secp256k1_ecdh_hash_function)(unsigned char* output, const unsigned char* x32,
                                                  const unsigned char* y32, void* data);

/* Creates and randomises the context unless it exists. Returns 1 when a context exists
 * afterwards, 0 on failure (no context then). */
NOSTR_API int nostr_secp256k1_context_create(void);

/* Destroys the context if there is one. */
NOSTR_API void nostr_secp256k1_context_destroy(void);

/* Fills buf with len bytes from the kernel's generator: getrandom(2), which needs no file
 * descriptor, read until len bytes have arrived; /dev/urandom only on a kernel without that
 * call. Returns 1 when all len bytes were written, 0 for a null buffer, a zero length or a
 * failed read (buf is then unusable). Safe to call from several threads at once. */
NOSTR_API int nostr_secp256k1_get_random_bytes(unsigned char* buf, size_t len);

/* 1 when seckey (32 bytes) is a valid secret key, in 1..n-1. */
NOSTR_API int nostr_secp256k1_ec_seckey_verify(const unsigned char* seckey);

/* Computes the public key of seckey (32 bytes). On 0 pubkey is left untouched. */
NOSTR_API int nostr_secp256k1_ec_pubkey_create(nostr_secp256k1_pubkey* pubkey,
                                               const unsigned char* seckey);

/* Makes a key pair from seckey (32 bytes). On 0 keypair is left untouched. */
NOSTR_API int nostr_secp256k1_keypair_create(nostr_secp256k1_keypair* keypair,
                                             const unsigned char* seckey);

/* The x-only public key of a key pair (no parity output). On 0 pubkey is left untouched. */
NOSTR_API int nostr_secp256k1_keypair_xonly_pub(nostr_secp256k1_xonly_pubkey* pubkey,
                                                const nostr_secp256k1_keypair* keypair);

/* Parses a 32-byte x-only public key (BIP-340). On 0 pubkey is left untouched. */
NOSTR_API int nostr_secp256k1_xonly_pubkey_parse(nostr_secp256k1_xonly_pubkey* pubkey,
                                                 const unsigned char* input32);

/* Serialises an x-only public key into 32 bytes. */
NOSTR_API int nostr_secp256k1_xonly_pubkey_serialize(unsigned char* output32,
                                                     const nostr_secp256k1_xonly_pubkey* pubkey);

/* BIP-340 signature of a 32-byte message into sig64; aux_rand32 (32 bytes) may be null. */
NOSTR_API int nostr_secp256k1_schnorrsig_sign32(unsigned char* sig64, const unsigned char* msg32,
                                                const nostr_secp256k1_keypair* keypair,
                                                const unsigned char* aux_rand32);

/* 1 when sig64 is a valid BIP-340 signature of the 32-byte msg32 under pubkey. */
NOSTR_API int nostr_secp256k1_schnorrsig_verify(const unsigned char* sig64,
                                                const unsigned char* msg32,
                                                const nostr_secp256k1_xonly_pubkey* pubkey);

/* Serialises pubkey in compressed form: 33 bytes, 0x02 or 0x03 then x. */
NOSTR_API int nostr_secp256k1_ec_pubkey_serialize_compressed(unsigned char* output33,
                                                             const nostr_secp256k1_pubkey* pubkey);

/* seckey = seckey + tweak32 mod n, in place. 0 when the tweak is n or above or the sum is 0. */
NOSTR_API int nostr_secp256k1_ec_seckey_tweak_add(unsigned char* seckey,
                                                  const unsigned char* tweak32);

/* Parses a serialised public key of inputlen bytes. On 0 pubkey is left untouched. */
NOSTR_API int nostr_secp256k1_ec_pubkey_parse(nostr_secp256k1_pubkey* pubkey,
                                              const unsigned char* input, size_t inputlen);

/* ECDH: hashfp (null for libsecp256k1's default SHA-256 of the compressed point) writes the
 * output from the shared point; data is passed to it unchanged. */
NOSTR_API int nostr_secp256k1_ecdh(unsigned char* output, const nostr_secp256k1_pubkey* pubkey,
                                   const unsigned char* seckey,
                                   nostr_secp256k1_ecdh_hash_function hashfp, void* data);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_NOSTR_SECP256K1_H */
