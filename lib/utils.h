/* Codecs, hashes, MACs and key derivation; keys, signatures, ECDH and RFC 6979 nonces;
 * BIP-39 mnemonics and BIP-32 derivation. Results are 0 for success and -1 for failure unless
 * a function says otherwise. Every buffer belongs to the caller; nothing is logged. */
#ifndef OSTREL_UTILS_H
#define OSTREL_UTILS_H

#include <stddef.h>
#include <stdint.h>

#include "nostr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start-up ---- */

/* Creates the secp256k1 context: 0 when it exists afterwards, -1 otherwise. */
NOSTR_API int nostr_crypto_init(void);
/* Destroys the secp256k1 context. */
NOSTR_API void nostr_crypto_cleanup(void);

/* ---- hexadecimal and Base64 ---- */

/* Writes count bytes as 2*count lowercase hex digits and a NUL into hex. */
NOSTR_API void nostr_bytes_to_hex(const unsigned char* bytes, size_t count, char* hex);

/* Decodes hex (exactly 2*count digits, either case) into count bytes.
 * -1 for another length (nothing written) or a non-digit (earlier bytes written). */
NOSTR_API int nostr_hex_to_bytes(const char* hex, unsigned char* bytes, size_t count);

/* Standard Base64 with '=' padding. Returns the characters written without the NUL,
 * 4*ceil(len/3); 0 when len is 0 (only the NUL is written) or the capacity is too small
 * (nothing written). */
NOSTR_API size_t base64_encode(const unsigned char* data, size_t len, char* text,
                               size_t text_capacity);

/* Decodes a NUL-terminated Base64 text, padded or not, into data, which must hold
 * 3*ceil(n/4) bytes for n characters. Returns the bytes written; 0 for empty or invalid text. */
NOSTR_API size_t base64_decode(const char* text, unsigned char* data);

/* ---- SHA-256, SHA-512 ---- */

/* Streaming SHA-256 state; caller-owned, zero after nostr_sha256_final. */
typedef struct {
    uint32_t state[8];
    uint8_t buffer[64];
    uint64_t bit_count;
    uint64_t buffer_len;
} nostr_sha256_ctx;

/* One-shot SHA-256 of len bytes into digest (32 bytes). -1 when data or digest is null. */
NOSTR_API int nostr_sha256(const unsigned char* data, size_t len, unsigned char* digest);
NOSTR_API int nostr_sha256_init(nostr_sha256_ctx* ctx);
NOSTR_API int nostr_sha256_update(nostr_sha256_ctx* ctx, const unsigned char* data, size_t len);
NOSTR_API int nostr_sha256_final(nostr_sha256_ctx* ctx, unsigned char* digest);
/* SHA-256 of a file's bytes. -1 when the file does not open. */
NOSTR_API int nostr_sha256_file_stream(const char* path, unsigned char* digest);

/* One-shot SHA-512 into digest (64 bytes). */
NOSTR_API int nostr_sha512(const unsigned char* data, size_t len, unsigned char* digest);

/* ---- MACs and key derivation ---- */

/* HMAC-SHA256 into mac (32 bytes). -1 when key, data or mac is null. Nothing is allocated and
 * no copy of key or data outlives the call; mac may alias key or data. */
NOSTR_API int nostr_hmac_sha256(const unsigned char* key, size_t key_len, const unsigned char* data,
                                size_t data_len, unsigned char* mac);
/* HMAC-SHA512 into mac (64 bytes), with the rules of nostr_hmac_sha256. */
NOSTR_API int nostr_hmac_sha512(const unsigned char* key, size_t key_len, const unsigned char* data,
                                size_t data_len, unsigned char* mac);

/* HKDF-SHA256 extract into prk (32 bytes); a null or empty salt is 32 zero bytes. */
NOSTR_API int nostr_hkdf_extract(const unsigned char* salt, size_t salt_len,
                                 const unsigned char* ikm, size_t ikm_len, unsigned char* prk);
/* HKDF-SHA256 expand into okm_len bytes (1..8160); info may be null. */
NOSTR_API int nostr_hkdf_expand(const unsigned char* prk, size_t prk_len, const unsigned char* info,
                                size_t info_len, unsigned char* okm, size_t okm_len);
/* HKDF-SHA256, extract then expand. */
NOSTR_API int nostr_hkdf(const unsigned char* salt, size_t salt_len, const unsigned char* ikm,
                         size_t ikm_len, const unsigned char* info, size_t info_len,
                         unsigned char* okm, size_t okm_len);

/* PBKDF2-HMAC-SHA512; output_len must be a positive multiple of 64, iterations above 0. */
NOSTR_API int nostr_pbkdf2_hmac_sha512(const unsigned char* password, size_t password_len,
                                       const unsigned char* salt, size_t salt_len, int iterations,
                                       unsigned char* output, size_t output_len);

/* ---- keys, signatures, ECDH, nonces (secret keys 32 bytes, public keys x-only 32 bytes) ---- */

/* 0 when the secret key is valid (1..n-1); -1 otherwise or without a context. */
NOSTR_API int nostr_ec_private_key_verify(const unsigned char* private_key);
/* The x-only public key (32 bytes) of a secret key. */
NOSTR_API int nostr_ec_public_key_from_private_key(const unsigned char* private_key,
                                                   unsigned char* public_key);
/* Deterministic BIP-340 signature (64 bytes) of a 32-byte message, no auxiliary randomness. */
NOSTR_API int nostr_schnorr_sign(const unsigned char* private_key, const unsigned char* hash,
                                 unsigned char* signature);
/* The same operation as nostr_schnorr_sign. */
NOSTR_API int nostr_ec_sign(const unsigned char* private_key, const unsigned char* hash,
                            unsigned char* signature);
/* The unhashed x coordinate (32 bytes) of private_key times the point with x public_key;
 * either parity of that point gives the same x. -1 when public_key is no x coordinate on the
 * curve or the secret key is invalid. */
NOSTR_API int ecdh_shared_secret(const unsigned char* private_key, const unsigned char* public_key,
                                 unsigned char* shared_secret);
/* RFC 6979 (HMAC-SHA256, secp256k1 order) nonce in 1..n-1 into k (32 bytes); the hash is
 * reduced modulo n first. Needs no context; the secret key is used as given, unchecked. */
NOSTR_API int nostr_rfc6979_generate_k(const unsigned char* private_key,
                                       const unsigned char* message_hash, unsigned char* k);

/* ---- BIP-39 ---- */

/* The BIP-39 English word list, 2048 words, index 0 "abandon". */
NOSTR_API extern const char* const BIP39_WORDLIST[2048];

/* Mnemonic of 16, 20, 24, 28 or 32 bytes of entropy. mnemonic must hold 24*8+23+1 = 216 bytes. */
NOSTR_API int nostr_bip39_mnemonic_from_bytes(const unsigned char* entropy, size_t entropy_len,
                                              char* mnemonic);
/* 0 when the mnemonic is 12, 15, 18, 21 or 24 listed words, separated by spaces, with a
 * matching checksum; -1 otherwise. Only the first 1023 characters are read. */
NOSTR_API int nostr_bip39_mnemonic_validate(const char* mnemonic);
/* 64-byte seed: PBKDF2-HMAC-SHA512(mnemonic, "mnemonic" + passphrase, 2048). seed_len must be 64;
 * passphrase may be null. */
NOSTR_API int nostr_bip39_mnemonic_to_seed(const char* mnemonic, const char* passphrase,
                                           unsigned char* seed, size_t seed_len);

/* ---- BIP-32 (private derivation) ---- */

typedef struct {
    unsigned char private_key[32];
    unsigned char public_key[33]; /* compressed */
    unsigned char chain_code[32];
    int32_t depth;               /* 0 for a master key, at most 255 */
    uint32_t parent_fingerprint; /* first 4 bytes of SHA-256 (not HASH160) of the parent's
                                    public key, big-endian; 0 for a master key */
    uint32_t child_number;
} nostr_bip32_key;

/* Master key from a seed of 16..64 bytes (HMAC-SHA512 keyed "Bitcoin seed"). -1 also when
 * the seed gives an invalid secret key; master is written only on success. */
NOSTR_API int nostr_bip32_key_from_seed(const unsigned char* seed, size_t seed_len,
                                        nostr_bip32_key* master);
/* Child of parent at index (bit 31 set: hardened). child is cleared first and may be the
 * parent's own record. -1 for a parent depth outside 0..254 (no key lies below depth 255) or
 * an index whose key comes out invalid; the next index is the caller's choice. */
NOSTR_API int nostr_bip32_derive_child(const nostr_bip32_key* parent, uint32_t index,
                                       nostr_bip32_key* child);
/* Derives along path[0..path_len-1] from master; path_len must be at least 1 and key may be
 * master itself. On -1 key holds the record of the failing step and is not to be used. */
NOSTR_API int nostr_bip32_derive_path(const nostr_bip32_key* master, const uint32_t* path,
                                      size_t path_len, nostr_bip32_key* key);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_UTILS_H */
