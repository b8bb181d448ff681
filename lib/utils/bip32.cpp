// BIP-32 hierarchical deterministic keys on secp256k1, private derivation only: the master
// key of a seed, one child at a time, and a path of numeric indices.
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "nostr_secp256k1.h"
#include "secure_zero.h"
#include "utils.h"

using ostrel::internal::secure_zero;

namespace {

constexpr uint32_t HARDENED_BIT = 0x80000000u;
constexpr int32_t MAX_DEPTH = 255;
constexpr size_t MIN_SEED = 16;
constexpr size_t MAX_SEED = 64;
constexpr unsigned char MASTER_HMAC_KEY[] = {'B', 'i', 't', 'c', 'o', 'i',
                                             'n', ' ', 's', 'e', 'e', 'd'};

// The 33-byte compressed public key of a valid secret key. 0 on success, -1 otherwise.
int compressed_public_key(const unsigned char* private_key, unsigned char* public_key) {
    nostr_secp256k1_pubkey point;
    if (nostr_secp256k1_ec_pubkey_create(&point, private_key) != 1) return -1;
    return nostr_secp256k1_ec_pubkey_serialize_compressed(public_key, &point) == 1 ? 0 : -1;
}

// First four bytes of SHA-256 (no RIPEMD-160 after it) of the parent's compressed key,
// big-endian. Keys already derived and stored carry this form, so it stays.
int parent_fingerprint(const unsigned char* public_key, uint32_t* fingerprint) {
    unsigned char digest[32];
    if (nostr_sha256(public_key, 33, digest) != 0) return -1;
    *fingerprint = ostrel::internal::load_be32(digest);
    return 0;
}

// The 37 bytes that the parent's chain code authenticates: 0x00 || private key for a
// hardened index, the compressed public key otherwise; then the index big-endian.
void child_mac_data(const nostr_bip32_key& parent, uint32_t index, unsigned char* data) {
    if (index & HARDENED_BIT) {
        data[0] = 0x00;
        std::memcpy(data + 1, parent.private_key, 32);
    } else {
        std::memcpy(data, parent.public_key, 33);
    }
    ostrel::internal::store_be32(data + 33, index);
}

// Fills child from parent (which child does not alias). 0 on success, -1 otherwise.
int derive_child_key(const nostr_bip32_key& parent, uint32_t index, nostr_bip32_key* child) {
    // Depths outside 0..254 are refused: no key lies below depth 255 and the counter
    // must not overflow for a damaged record.
    if (parent.depth < 0 || parent.depth >= MAX_DEPTH) return -1;
    unsigned char data[37];
    unsigned char mac[64];
    child_mac_data(parent, index, data);
    int rc = nostr_hmac_sha512(parent.chain_code, 32, data, sizeof data, mac);
    if (rc == 0) {
        std::memcpy(child->chain_code, mac + 32, 32);
        std::memcpy(child->private_key, parent.private_key, 32);
        // Fails for a tweak of n or above or a zero sum; the caller may try the next index.
        rc = nostr_secp256k1_ec_seckey_tweak_add(child->private_key, mac) == 1 &&
                     nostr_secp256k1_ec_seckey_verify(child->private_key) == 1 &&
                     compressed_public_key(child->private_key, child->public_key) == 0 &&
                     parent_fingerprint(parent.public_key, &child->parent_fingerprint) == 0
                 ? 0
                 : -1;
    }
    secure_zero(data, sizeof data);
    secure_zero(mac, sizeof mac);
    if (rc != 0) return -1;
    child->depth = parent.depth + 1;
    child->child_number = index;
    return 0;
}

}  // namespace

extern "C" int nostr_bip32_key_from_seed(const unsigned char* seed, size_t seed_len,
                                         nostr_bip32_key* master) {
    if (seed == nullptr || master == nullptr || seed_len < MIN_SEED || seed_len > MAX_SEED) {
        return -1;
    }
    unsigned char mac[64];
    nostr_bip32_key key = {};
    int rc = nostr_hmac_sha512(MASTER_HMAC_KEY, sizeof MASTER_HMAC_KEY, seed, seed_len, mac);
    if (rc == 0) {
        std::memcpy(key.private_key, mac, 32);
        std::memcpy(key.chain_code, mac + 32, 32);
        // The master secret must lie in 1..n-1.
        rc = nostr_secp256k1_ec_seckey_verify(key.private_key) == 1 &&
                     compressed_public_key(key.private_key, key.public_key) == 0
                 ? 0
                 : -1;
    }
    if (rc == 0) *master = key;
    secure_zero(mac, sizeof mac);
    secure_zero(&key, sizeof key);
    return rc;
}

// The parent is read from a private copy, so child may be the parent's own record.
extern "C" int nostr_bip32_derive_child(const nostr_bip32_key* parent, uint32_t index,
                                        nostr_bip32_key* child) {
    if (parent == nullptr || child == nullptr) return -1;
    nostr_bip32_key source = *parent;
    std::memset(child, 0, sizeof *child);
    const int rc = derive_child_key(source, index, child);
    secure_zero(&source, sizeof source);
    return rc;
}

// Each step derives from a copy of the key in *key back into *key; the first failure ends
// the walk and leaves the record of the failing step. Hardened steps have bit 31 set.
extern "C" int nostr_bip32_derive_path(const nostr_bip32_key* master, const uint32_t* path,
                                       size_t path_len, nostr_bip32_key* key) {
    if (master == nullptr || path == nullptr || key == nullptr || path_len == 0) return -1;
    if (key != master) *key = *master;
    for (size_t i = 0; i < path_len; ++i) {
        if (nostr_bip32_derive_child(key, path[i], key) != 0) return -1;
    }
    return 0;
}
