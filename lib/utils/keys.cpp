// Nostr keys on secp256k1: secret key checks, x-only public keys, deterministic BIP-340
// signatures, ECDH shared secrets (unhashed x) and RFC 6979 nonces (HMAC-SHA256). A nonce
// candidate is checked against the group order without branching on it, and wiped.
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "declassify.h"
#include "nostr_secp256k1.h"
#include "secure_zero.h"
#include "utils.h"

using ostrel::internal::secure_zero;

namespace {

constexpr size_t KEY_SIZE = 32;
constexpr int RFC6979_MAX_CANDIDATES = 1000;

// The secp256k1 group order n, big-endian.
constexpr unsigned char GROUP_ORDER[KEY_SIZE] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Unreduced 256-bit scalar: eight 32-bit words, least significant first.
struct scalar_words_t {
    uint32_t d[8];
};

scalar_words_t scalar_set_b32(const unsigned char* b32) {
    scalar_words_t s;
    for (int i = 0; i < 8; ++i) s.d[i] = ostrel::internal::load_be32(b32 + 28 - 4 * i);
    return s;
}

void scalar_get_b32(unsigned char* b32, const scalar_words_t& s) {
    for (int i = 0; i < 8; ++i) ostrel::internal::store_be32(b32 + 28 - 4 * i, s.d[i]);
}

// 1 when a < b, else 0: the borrow out of a - b. Arithmetic only, no branch on a or b.
uint32_t scalar_is_below(const scalar_words_t& a, const scalar_words_t& b) {
    uint64_t borrow = 0;
    for (int i = 0; i < 8; ++i) borrow = ((uint64_t(a.d[i]) - b.d[i] - borrow) >> 32) & 1;
    return uint32_t(borrow);
}

// 1 when s is zero, else 0, without a branch on s.
uint32_t scalar_is_zero(const scalar_words_t& s) {
    uint32_t any = 0;
    for (uint32_t w : s.d) any |= w;
    return uint32_t((uint64_t(any) - 1) >> 63);
}

// a -= b, for a >= b.
void scalar_subtract(scalar_words_t& a, const scalar_words_t& b) {
    uint64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t diff = uint64_t(a.d[i]) - b.d[i] - borrow;
        a.d[i] = uint32_t(diff);
        borrow = (diff >> 32) & 1;
    }
}

// ECDH hash that keeps the shared point's x coordinate as it is; y and data are ignored.
int ecdh_hash_function_copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*,
                              void*) {
    std::memcpy(output, x32, KEY_SIZE);
    return 1;
}

// ECDH with the point whose compressed form is prefix || x. 0 on success, -1 otherwise.
int ecdh_with_prefix(unsigned char prefix, const unsigned char* private_key,
                     const unsigned char* x32, unsigned char* shared_secret) {
    unsigned char compressed[33];
    compressed[0] = prefix;
    std::memcpy(compressed + 1, x32, KEY_SIZE);
    nostr_secp256k1_pubkey point;
    if (nostr_secp256k1_ec_pubkey_parse(&point, compressed, sizeof compressed) != 1) return -1;
    return nostr_secp256k1_ecdh(shared_secret, &point, private_key, ecdh_hash_function_copy_x,
                                nullptr) == 1
               ? 0
               : -1;
}

}  // namespace

extern "C" int nostr_ec_private_key_verify(const unsigned char* private_key) {
    if (private_key == nullptr) return -1;
    return nostr_secp256k1_ec_seckey_verify(private_key) == 1 ? 0 : -1;
}

extern "C" int nostr_ec_public_key_from_private_key(const unsigned char* private_key,
                                                    unsigned char* public_key) {
    if (private_key == nullptr || public_key == nullptr) return -1;
    if (nostr_ec_private_key_verify(private_key) != 0) return -1;
    nostr_secp256k1_pubkey point;
    unsigned char compressed[33];
    if (nostr_secp256k1_ec_pubkey_create(&point, private_key) != 1) return -1;
    if (nostr_secp256k1_ec_pubkey_serialize_compressed(compressed, &point) != 1) return -1;
    std::memcpy(public_key, compressed + 1, KEY_SIZE);  // drop the parity byte
    return 0;
}

extern "C" int nostr_schnorr_sign(const unsigned char* private_key, const unsigned char* hash,
                                  unsigned char* signature) {
    if (private_key == nullptr || hash == nullptr || signature == nullptr) return -1;
    if (nostr_ec_private_key_verify(private_key) != 0) return -1;
    nostr_secp256k1_keypair keypair;
    if (nostr_secp256k1_keypair_create(&keypair, private_key) != 1) return -1;
    // No auxiliary randomness: the signature depends on key and message alone.
    const int ok = nostr_secp256k1_schnorrsig_sign32(signature, hash, &keypair, nullptr);
    secure_zero(&keypair, sizeof keypair);
    return ok == 1 ? 0 : -1;
}

extern "C" int nostr_ec_sign(const unsigned char* private_key, const unsigned char* hash,
                             unsigned char* signature) {
    return nostr_schnorr_sign(private_key, hash, signature);
}

// Both parities of the other party's point give the same x, so 0x02 is tried first and
// 0x03 only when that fails.
extern "C" int ecdh_shared_secret(const unsigned char* private_key, const unsigned char* public_key,
                                  unsigned char* shared_secret) {
    if (private_key == nullptr || public_key == nullptr || shared_secret == nullptr) return -1;
    if (ecdh_with_prefix(0x02, private_key, public_key, shared_secret) == 0) return 0;
    return ecdh_with_prefix(0x03, private_key, public_key, shared_secret);
}

namespace {

// RFC 6979 HMAC-DRBG state: K and V.
struct rfc6979_state_t {
    unsigned char k[32];
    unsigned char v[32];
};

// out = HMAC_K(data); written through a temporary so that out may be K or V itself.
int rfc6979_hmac(const rfc6979_state_t& st, const unsigned char* data, size_t len,
                 unsigned char* out) {
    unsigned char mac[32];
    const int rc = nostr_hmac_sha256(st.k, sizeof st.k, data, len, mac);
    if (rc == 0) std::memcpy(out, mac, sizeof mac);
    secure_zero(mac, sizeof mac);
    return rc;
}

// K = HMAC_K(V || separator || seed), then V = HMAC_K(V). seed is 64 bytes or null.
int rfc6979_update(rfc6979_state_t& st, unsigned char separator, const unsigned char* seed64) {
    unsigned char data[32 + 1 + 64];
    std::memcpy(data, st.v, 32);
    data[32] = separator;
    const size_t len = seed64 != nullptr ? sizeof data : 33;
    if (seed64 != nullptr) std::memcpy(data + 33, seed64, 64);
    int rc = rfc6979_hmac(st, data, len, st.k);
    if (rc == 0) rc = rfc6979_hmac(st, st.v, sizeof st.v, st.v);
    secure_zero(data, sizeof data);
    return rc;
}

// 1 when the 32 bytes of v, big-endian, lie in 1..n-1. Only that verdict is made public: the
// candidate is compared without branches and wiped.
uint32_t rfc6979_usable(const unsigned char* v) {
    scalar_words_t candidate = scalar_set_b32(v);
    uint32_t usable =
        (1 - scalar_is_zero(candidate)) & scalar_is_below(candidate, scalar_set_b32(GROUP_ORDER));
    secure_zero(&candidate, sizeof candidate);
    ostrel::internal::declassify(&usable, sizeof usable);
    return usable;
}

// Steps b to h of RFC 6979 section 3.2; seed64 is int2octets(x) || bits2octets(h1).
int rfc6979_generate(rfc6979_state_t& st, const unsigned char* seed64, unsigned char* k) {
    std::memset(st.v, 0x01, sizeof st.v);
    std::memset(st.k, 0x00, sizeof st.k);
    if (rfc6979_update(st, 0x00, seed64) != 0) return -1;
    if (rfc6979_update(st, 0x01, seed64) != 0) return -1;
    for (int attempt = 0; attempt < RFC6979_MAX_CANDIDATES; ++attempt) {
        if (rfc6979_hmac(st, st.v, sizeof st.v, st.v) != 0) return -1;
        if (rfc6979_usable(st.v) != 0) {
            std::memcpy(k, st.v, sizeof st.v);
            return 0;
        }
        if (rfc6979_update(st, 0x00, nullptr) != 0) return -1;
    }
    return -1;
}

}  // namespace

// RFC 6979 section 3.2 with q = n and qlen = 256: int2octets(x) is the key's 32 bytes and
// bits2octets(h1) the hash reduced modulo n (one subtraction suffices, as 2^256 < 2n).
extern "C" int nostr_rfc6979_generate_k(const unsigned char* private_key,
                                        const unsigned char* message_hash, unsigned char* k) {
    if (private_key == nullptr || message_hash == nullptr || k == nullptr) return -1;
    scalar_words_t h = scalar_set_b32(message_hash);  // public: branching on it is fine
    const scalar_words_t n = scalar_set_b32(GROUP_ORDER);
    if (scalar_is_below(h, n) == 0) scalar_subtract(h, n);
    unsigned char seed[64];  // int2octets(x) || bits2octets(h1)
    std::memcpy(seed, private_key, 32);
    scalar_get_b32(seed + 32, h);
    rfc6979_state_t st;
    const int rc = rfc6979_generate(st, seed, k);
    secure_zero(seed, sizeof seed);
    secure_zero(&st, sizeof st);
    return rc;
}
