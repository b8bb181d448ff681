// NIP-19 entities over Bech32: npub, nsec and note hold 32 bytes; nprofile, nevent and naddr
// hold TLV records (type and length one byte each) of which unknown types are skipped. What
// a text decodes to may be an nsec's key: the local copy is wiped on every return.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "byte_order.h"
#include "nostr_nip19.h"
#include "secure_zero.h"

using ostrel::internal::wipe_on_exit;

namespace {

constexpr size_t KEY_SIZE = 32;
// 5000 characters carry at most 5 * 5000 / 8 bytes.
constexpr size_t MAX_DATA = NOSTR_BECH32_MAX_LENGTH * 5 / 8;

enum tlv_type_t : uint8_t { TLV_SPECIAL = 0, TLV_RELAY = 1, TLV_AUTHOR = 2, TLV_KIND = 3 };

constexpr const char* BARE_PREFIXES[] = {"npub", "nsec", "note"};

const char* entity_prefix(int type) {
    switch (type) {
        case NOSTR_NIP19_NPROFILE:
            return "nprofile";
        case NOSTR_NIP19_NEVENT:
            return "nevent";
        case NOSTR_NIP19_NADDR:
            return "naddr";
    }
    return nullptr;
}

bool is_bare_prefix(const char* prefix) {
    for (const char* p : BARE_PREFIXES) {
        if (std::strcmp(prefix, p) == 0) return true;
    }
    return false;
}

// Appends one record; false when it would pass the end of out.
bool put_tlv(uint8_t* out, size_t capacity, size_t* at, uint8_t type, const void* value,
             size_t len) {
    if (len > 255 || capacity - *at < len + 2) return false;
    out[(*at)++] = type;
    out[(*at)++] = uint8_t(len);
    std::memcpy(out + *at, value, len);
    *at += len;
    return true;
}

// Appends a NUL-terminated string of at most 255 bytes held in a 256-byte field.
bool put_string(uint8_t* out, size_t capacity, size_t* at, uint8_t type, const char* field) {
    const size_t len = strnlen(field, NOSTR_NIP19_MAX_STRING);
    if (len == NOSTR_NIP19_MAX_STRING) return false;
    return put_tlv(out, capacity, at, type, field, len);
}

// The records of entity in order: special, relays, author, kind. Returns the bytes or 0.
size_t serialise_entity(const nostr_nip19_entity_t& e, uint8_t* out, size_t capacity) {
    size_t at = 0;
    bool ok = e.type == NOSTR_NIP19_NADDR
                  ? put_string(out, capacity, &at, TLV_SPECIAL, e.identifier)
                  : put_tlv(out, capacity, &at, TLV_SPECIAL, e.special, KEY_SIZE);
    for (size_t i = 0; ok && i < e.relay_count; ++i) {
        ok = put_string(out, capacity, &at, TLV_RELAY, e.relays[i]);
    }
    if (e.type == NOSTR_NIP19_NPROFILE) return ok ? at : 0;
    if (ok && e.has_author) ok = put_tlv(out, capacity, &at, TLV_AUTHOR, e.author, KEY_SIZE);
    if (ok && e.has_kind) {
        uint8_t kind[4];
        ostrel::internal::store_be32(kind, e.kind);
        ok = put_tlv(out, capacity, &at, TLV_KIND, kind, sizeof kind);
    }
    return ok ? at : 0;
}

// Copies a string value into a 256-byte field; false when it holds a NUL.
bool take_string(const uint8_t* value, size_t len, char* field) {
    if (std::memchr(value, 0, len) != nullptr) return false;
    std::memcpy(field, value, len);
    field[len] = '\0';
    return true;
}

// Which records have been seen; the first of each single-valued type counts.
struct seen_t {
    bool special = false, author = false, kind = false;
};

// Applies one record to e. False for a wrong length or a string holding a NUL.
bool take_record(nostr_nip19_entity_t& e, seen_t& seen, uint8_t type, const uint8_t* v,
                 size_t len) {
    if (type == TLV_SPECIAL && !seen.special) {
        seen.special = true;
        if (e.type == NOSTR_NIP19_NADDR) return take_string(v, len, e.identifier);
        if (len != KEY_SIZE) return false;
        std::memcpy(e.special, v, KEY_SIZE);
    } else if (type == TLV_RELAY) {
        if (e.relay_count == NOSTR_NIP19_MAX_RELAYS) return true;
        return take_string(v, len, e.relays[e.relay_count++]);
    } else if (type == TLV_AUTHOR && !seen.author && e.type != NOSTR_NIP19_NPROFILE) {
        seen.author = true;
        if (len != KEY_SIZE) return false;
        std::memcpy(e.author, v, KEY_SIZE);
        e.has_author = 1;
    } else if (type == TLV_KIND && !seen.kind && e.type != NOSTR_NIP19_NPROFILE) {
        seen.kind = true;
        if (len != 4) return false;
        e.kind = ostrel::internal::load_be32(v);
        e.has_kind = 1;
    }
    return true;
}

// Walks the records of data into e and checks the required ones. 0 or -1.
int parse_entity(const uint8_t* data, size_t n, nostr_nip19_entity_t& e) {
    seen_t seen;
    for (size_t at = 0; at < n;) {
        if (n - at < 2 || n - at - 2 < data[at + 1]) return -1;  // truncated record
        const uint8_t type = data[at];
        const size_t len = data[at + 1];
        if (!take_record(e, seen, type, data + at + 2, len)) return -1;
        at += 2 + len;
    }
    if (!seen.special) return -1;
    if (e.type == NOSTR_NIP19_NADDR && (!e.has_author || !e.has_kind)) return -1;
    return 0;
}

}  // namespace

extern "C" int nostr_nip19_encode(const char* prefix, const unsigned char bytes[32], char* text,
                                  size_t capacity) {
    if (prefix == nullptr || bytes == nullptr || text == nullptr) return -1;
    if (!is_bare_prefix(prefix)) return -1;
    return nostr_bech32_encode(prefix, bytes, KEY_SIZE, text, capacity);
}

extern "C" int nostr_nip19_decode(const char* text, char prefix[8], unsigned char bytes[32]) {
    if (text == nullptr || prefix == nullptr || bytes == nullptr) return -1;
    char hrp[NOSTR_BECH32_MAX_HRP_LENGTH + 1];
    unsigned char data[KEY_SIZE];
    wipe_on_exit wipe_data(data);
    size_t len = 0;
    if (nostr_bech32_decode(text, hrp, sizeof hrp, data, sizeof data, &len) != 0) return -1;
    if (len != KEY_SIZE || !is_bare_prefix(hrp)) return -1;
    std::memcpy(prefix, hrp, std::strlen(hrp) + 1);
    std::memcpy(bytes, data, KEY_SIZE);
    return 0;
}

extern "C" int nostr_nip19_encode_entity(const nostr_nip19_entity_t* entity, char* text,
                                         size_t capacity) {
    if (entity == nullptr || text == nullptr) return -1;
    const char* prefix = entity_prefix(entity->type);
    if (prefix == nullptr || entity->relay_count > NOSTR_NIP19_MAX_RELAYS) return -1;
    if (entity->type == NOSTR_NIP19_NADDR && (!entity->has_author || !entity->has_kind)) return -1;
    uint8_t data[MAX_DATA];
    const size_t n = serialise_entity(*entity, data, sizeof data);
    if (n == 0) return -1;
    return nostr_bech32_encode(prefix, data, n, text, capacity);
}

extern "C" int nostr_nip19_decode_entity(const char* text, nostr_nip19_entity_t* entity) {
    if (text == nullptr || entity == nullptr) return -1;
    std::memset(entity, 0, sizeof *entity);
    char hrp[NOSTR_BECH32_MAX_HRP_LENGTH + 1];
    uint8_t data[MAX_DATA];
    wipe_on_exit wipe_data(data);  // an nsec given here is refused only after it was decoded
    size_t n = 0;
    if (nostr_bech32_decode(text, hrp, sizeof hrp, data, sizeof data, &n) != 0) return -1;
    for (nostr_nip19_kind_t type : {NOSTR_NIP19_NPROFILE, NOSTR_NIP19_NEVENT, NOSTR_NIP19_NADDR}) {
        if (std::strcmp(hrp, entity_prefix(type)) == 0) entity->type = type;
    }
    if (entity->type == 0 || parse_entity(data, n, *entity) != 0) {
        std::memset(entity, 0, sizeof *entity);
        return -1;
    }
    return 0;
}
