// A direct-mapped table of parsed keys, one per thread (each verification thread has its own,
// and the service thread one when it checks events itself), so no lock is taken. Public keys are
// uniformly random, so their first bytes spread them over the slots well.
#include "events/pubkey_cache.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr size_t PUBKEY_BYTES = 32;
constexpr size_t SLOTS = 1024;  // about 100 KiB
static_assert((SLOTS & (SLOTS - 1)) == 0, "the slot is a mask of the key's first bytes");

struct slot_t {
    bool used;
    unsigned char bytes[PUBKEY_BYTES];
    nostr_secp256k1_xonly_pubkey parsed;
};

thread_local slot_t g_slots[SLOTS];

size_t slot_of(const unsigned char* bytes) {
    return ((static_cast<size_t>(bytes[0]) << 8) | bytes[1]) & (SLOTS - 1);
}

}  // namespace

int parse_pubkey_cached(nostr_secp256k1_xonly_pubkey* pubkey, const unsigned char bytes[32]) {
    slot_t& slot = g_slots[slot_of(bytes)];
    if (slot.used && std::memcmp(slot.bytes, bytes, PUBKEY_BYTES) == 0) {
        *pubkey = slot.parsed;
        return 1;
    }
    if (nostr_secp256k1_xonly_pubkey_parse(pubkey, bytes) != 1) return 0;
    slot.used = true;
    std::memcpy(slot.bytes, bytes, PUBKEY_BYTES);
    slot.parsed = *pubkey;
    return 1;
}
