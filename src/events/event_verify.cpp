// The NIP-01 check of a published event: the shape of its members, its public key, its id
// (the SHA-256 of its serialisation) and its BIP-340 signature, cheapest test first.
#include "events/event_verify.h"

#include <nostr_secp256k1.h>
#include <utils.h>

#include <cstddef>
#include <cstring>

#include "events/event_members.h"
#include "events/event_serialize.h"
#include "events/json_number.h"
#include "events/pubkey_cache.h"
#include "net/replies.h"

namespace {

// The reasons are OK messages: NIP-01's machine-readable prefix, then a few words.
constexpr const char* REASON_ID_FORMAT = "invalid: id must be 64 lowercase hex characters";
constexpr const char* REASON_PUBKEY_FORMAT = "invalid: pubkey must be 64 lowercase hex characters";
constexpr const char* REASON_SIG_FORMAT = "invalid: sig must be 128 lowercase hex characters";
constexpr const char* REASON_CREATED_AT = "invalid: created_at must be a number";
constexpr const char* REASON_KIND = "invalid: kind must be a number";
constexpr const char* REASON_CONTENT = "invalid: content must be a string";
constexpr const char* REASON_PUBKEY_POINT = "invalid: pubkey is not a valid public key";
constexpr const char* REASON_ID_MISMATCH = "invalid: event id does not match";
constexpr const char* REASON_SIGNATURE = "invalid: bad signature";
// Running out of memory is the relay's failure, not the event's.
constexpr const char* REASON_NO_MEMORY = OK_STORE_FAILED;  // the refusal of what cannot be stored

constexpr size_t ID_HEX_LENGTH = 64;
constexpr size_t PUBKEY_HEX_LENGTH = 64;
constexpr size_t SIG_HEX_LENGTH = 128;
constexpr size_t ID_SIZE = 32;
constexpr size_t PUBKEY_SIZE = 32;
constexpr size_t SIG_SIZE = 64;

// A string of exactly length characters 0-9 and a-f. Reads at most length + 1 bytes.
bool is_lowercase_hex(const cJSON* item, size_t length) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    const char* text = item->valuestring;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return text[length] == '\0';
}

// The tests that need no cryptography. The id is checked too: an id of another form can never
// equal the lowercase hex of a digest, so refusing it here changes no outcome.
const char* check_member_shapes(const event_members_t& m) {
    if (!is_lowercase_hex(m.id, ID_HEX_LENGTH)) return REASON_ID_FORMAT;
    if (!is_lowercase_hex(m.pubkey, PUBKEY_HEX_LENGTH)) return REASON_PUBKEY_FORMAT;
    if (!is_lowercase_hex(m.sig, SIG_HEX_LENGTH)) return REASON_SIG_FORMAT;
    if (!cJSON_IsNumber(m.created_at)) return REASON_CREATED_AT;
    if (!cJSON_IsNumber(m.kind)) return REASON_KIND;
    if (!cJSON_IsString(m.content) || m.content->valuestring == nullptr) return REASON_CONTENT;
    return nullptr;
}

// Serialises the event in one escape style and hashes it. Returns 0 with the digest and
// *matches telling whether its hex equals the id; -1 when memory runs out.
int hash_serialization(const event_members_t& m, event_escape_t escape, unsigned char* digest,
                       bool* matches, bool* has_other_controls) {
    event_serialization_t text{};
    if (serialize_event_for_id(m.pubkey->valuestring, json_number_to_int64(m.created_at),
                               json_number_to_int32(m.kind), m.tags, m.content->valuestring, escape,
                               &text) != 0)
        return -1;
    nostr_sha256(reinterpret_cast<const unsigned char*>(text.text.get()), text.length, digest);
    char hex[ID_HEX_LENGTH + 1];
    nostr_bytes_to_hex(digest, ID_SIZE, hex);
    *matches = std::memcmp(hex, m.id->valuestring, ID_HEX_LENGTH) == 0;  // both 64 characters
    *has_other_controls = text.has_other_controls;
    return 0;
}

// Finds the serialisation whose hash is the id: NIP-01's escapes first, then, only when a
// string holds another control character, the \u00XX form that common clients write.
// Returns nullptr with the digest, or the reason for refusing the event.
const char* match_event_id(const event_members_t& m, unsigned char* digest) {
    bool matches = false;
    bool has_other_controls = false;
    if (hash_serialization(m, EVENT_ESCAPE_NIP01, digest, &matches, &has_other_controls) != 0)
        return REASON_NO_MEMORY;
    if (matches) return nullptr;
    if (!has_other_controls) return REASON_ID_MISMATCH;
    if (hash_serialization(m, EVENT_ESCAPE_CONTROLS, digest, &matches, &has_other_controls) != 0)
        return REASON_NO_MEMORY;
    return matches ? nullptr : REASON_ID_MISMATCH;
}

const char* check_event(const event_members_t& m) {
    if (const char* reason = check_member_shapes(m)) return reason;
    unsigned char pubkey_bytes[PUBKEY_SIZE];
    nostr_secp256k1_xonly_pubkey pubkey;
    if (nostr_hex_to_bytes(m.pubkey->valuestring, pubkey_bytes, PUBKEY_SIZE) != 0)
        return REASON_PUBKEY_FORMAT;
    if (parse_pubkey_cached(&pubkey, pubkey_bytes) != 1) return REASON_PUBKEY_POINT;
    unsigned char sig[SIG_SIZE];
    if (nostr_hex_to_bytes(m.sig->valuestring, sig, SIG_SIZE) != 0) return REASON_SIG_FORMAT;
    unsigned char digest[ID_SIZE];
    if (const char* reason = match_event_id(m, digest)) return reason;
    if (nostr_secp256k1_schnorrsig_verify(sig, digest, &pubkey) != 1) return REASON_SIGNATURE;
    return nullptr;
}

}  // namespace

const char* check_event_shape(const cJSON* event) {
    return check_member_shapes(find_event_members(event));
}

int verify_event(cJSON* event, const char** reason) {
    const char* failure = check_event(find_event_members(event));
    if (reason != nullptr) *reason = failure != nullptr ? failure : "";
    return failure != nullptr ? -1 : 0;
}
