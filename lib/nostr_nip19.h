/* Bech32 (BIP-173 checksum, any prefix, texts up to 5000 characters) and the NIP-19 entities:
 * npub, nsec and note for 32 bytes, nprofile, nevent and naddr for TLV records. Results are as
 * each function states; every buffer belongs to the caller; nothing is logged or allocated. */
#ifndef OSTREL_NOSTR_NIP19_H
#define OSTREL_NOSTR_NIP19_H

#include <stddef.h>
#include <stdint.h>

#include "nostr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest Bech32 text accepted or written, without its NUL. */
#define NOSTR_BECH32_MAX_LENGTH 5000
/* The longest human-readable prefix, without its NUL. */
#define NOSTR_BECH32_MAX_HRP_LENGTH 83

/* ---- Bech32 ---- */

/* Writes hrp, '1', data (data_len bytes regrouped into 5-bit characters, the last group padded
 * with zero bits) and the six checksum characters, then a NUL, into text.
 * hrp: 1..83 characters in 33..126, no upper-case letter. data may be null when data_len is 0.
 * Returns the text's length without its NUL; -1 (nothing written) for a bad hrp, a text longer
 * than NOSTR_BECH32_MAX_LENGTH, or a capacity below that length + 1. */
NOSTR_API int nostr_bech32_encode(const char* hrp, const unsigned char* data, size_t data_len,
                                  char* text, size_t capacity);

/* Decodes a NUL-terminated Bech32 text of at most NOSTR_BECH32_MAX_LENGTH characters, all lower
 * or all upper case. hrp receives the prefix in lower case and a NUL (hrp_capacity bytes; 84 hold
 * any); data receives the bytes (data_capacity bytes; at most 5*n/8 for n data characters) and
 * *data_len their count. Returns 0, or -1 for mixed case, a character outside the alphabet or
 * 33..126, a missing separator, a bad checksum, non-zero or over-long padding bits, or a small
 * buffer; hrp is then unspecified and data holds none of the decoded bytes. */
NOSTR_API int nostr_bech32_decode(const char* text, char* hrp, size_t hrp_capacity,
                                  unsigned char* data, size_t data_capacity, size_t* data_len);

/* ---- npub, nsec, note ---- */

/* Encodes 32 bytes under prefix "npub", "nsec" or "note" into text.
 * Returns the text's length without its NUL (63), or -1 for another prefix, a null pointer or
 * a capacity below 64. */
NOSTR_API int nostr_nip19_encode(const char* prefix, const unsigned char bytes[32], char* text,
                                 size_t capacity);

/* Decodes an npub, nsec or note text: prefix receives "npub", "nsec" or "note" and a NUL, bytes
 * the 32 bytes. Returns 0, or -1 for another prefix, a payload other than 32 bytes, or any
 * Bech32 refusal. */
NOSTR_API int nostr_nip19_decode(const char* text, char prefix[8], unsigned char bytes[32]);

/* ---- nprofile, nevent, naddr ---- */

/* Relay hints kept in one record; a decoded text with more keeps the first ones. */
#define NOSTR_NIP19_MAX_RELAYS 16
/* A TLV value holds at most 255 bytes; strings here carry their NUL as well. */
#define NOSTR_NIP19_MAX_STRING 256

typedef enum {
    NOSTR_NIP19_NPROFILE = 1, /* special: public key; relays */
    NOSTR_NIP19_NEVENT = 2,   /* special: event id; relays; optional author and kind */
    NOSTR_NIP19_NADDR = 3     /* identifier, author and kind required; relays */
} nostr_nip19_kind_t;

/* One shareable identifier. Zero-initialise, then fill what the type uses. Strings are
 * NUL-terminated, at most 255 bytes, and hold no NUL inside. */
typedef struct {
    int type;                                /* a nostr_nip19_kind_t */
    unsigned char special[32];               /* nprofile: public key; nevent: event id */
    char identifier[NOSTR_NIP19_MAX_STRING]; /* naddr: the "d" tag, may be empty */
    int has_author;                          /* nevent: optional; naddr: must be 1 */
    unsigned char author[32];
    int has_kind; /* nevent: optional; naddr: must be 1 */
    uint32_t kind;
    size_t relay_count; /* 0..NOSTR_NIP19_MAX_RELAYS */
    char relays[NOSTR_NIP19_MAX_RELAYS][NOSTR_NIP19_MAX_STRING];
} nostr_nip19_entity_t;

/* Encodes entity as TLV records (special, relays in order, author, kind) under the prefix of
 * its type into text. Returns the text's length without its NUL, or -1 (nothing written) for an
 * unknown type, a relay count above NOSTR_NIP19_MAX_RELAYS, an unterminated string, an naddr
 * without author or kind, a text above NOSTR_BECH32_MAX_LENGTH or a capacity below its
 * length + 1. */
NOSTR_API int nostr_nip19_encode_entity(const nostr_nip19_entity_t* entity, char* text,
                                        size_t capacity);

/* Decodes an nprofile, nevent or naddr text into entity. Unknown TLV types are skipped, so are
 * relays past NOSTR_NIP19_MAX_RELAYS and repeats of the special, author and kind records (the
 * first counts). Returns 0, or -1 (entity then all zero) for another prefix, any Bech32 refusal,
 * a truncated record, a special/author value other than 32 bytes, a kind other than 4 bytes, a
 * string holding a NUL, or a missing required record. */
NOSTR_API int nostr_nip19_decode_entity(const char* text, nostr_nip19_entity_t* entity);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_NOSTR_NIP19_H */
