// Event signing for the reliability programs.
#include "nostr_events.h"

#include <cjson/cJSON.h>
#include <utils.h>

#include <cstdlib>
#include <cstring>

namespace {

// Derives repeatable signing keys and builds signed kind-1 events as JSON text. make_signer hashes
// a numbered phrase into a secret key and computes its public key; make_event hashes the array
// form of the fields into the id, signs that hash and prints the object form. Both forms must
// carry the same values, or the id would not match the event. A failed key derivation or signature
// aborts the program.
std::string hex(const unsigned char* bytes, size_t count) {
    // One character more than the digits leaves room for a terminator, which the resize below cuts
    // off.
    std::string text(2 * count + 1, '\0');
    nostr_bytes_to_hex(bytes, count, text.data());
    text.resize(2 * count);
    return text;
}

std::string print_compact(cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    // Printing returns null when it fails, which becomes an empty string here.
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

}  // namespace

signer_t make_signer(uint32_t n) {
    signer_t signer{};
    const std::string seed = "ostrel reliability key " + std::to_string(n);
    nostr_sha256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), signer.seckey);
    unsigned char pubkey[32];
    if (nostr_ec_public_key_from_private_key(signer.seckey, pubkey) != 0) std::abort();
    signer.pubkey = hex(pubkey, 32);
    return signer;
}

std::string make_event(const signer_t& signer, int64_t created_at, const std::string& topic,
                       const std::string& content, std::string* id) {
    cJSON* tags = cJSON_CreateArray();
    cJSON* tag = cJSON_CreateArray();
    cJSON_AddItemToArray(tag, cJSON_CreateString("t"));
    cJSON_AddItemToArray(tag, cJSON_CreateString(topic.c_str()));
    cJSON_AddItemToArray(tags, tag);

    cJSON* serial = cJSON_CreateArray();
    cJSON_AddItemToArray(serial, cJSON_CreateNumber(0));
    cJSON_AddItemToArray(serial, cJSON_CreateString(signer.pubkey.c_str()));
    cJSON_AddItemToArray(serial, cJSON_CreateNumber(static_cast<double>(created_at)));
    cJSON_AddItemToArray(serial, cJSON_CreateNumber(1));
    // A deep copy, because deleting serial frees everything in it while the original tags are
    // still needed for the event object.
    cJSON_AddItemToArray(serial, cJSON_Duplicate(tags, 1));
    cJSON_AddItemToArray(serial, cJSON_CreateString(content.c_str()));
    const std::string text = print_compact(serial);
    cJSON_Delete(serial);

    unsigned char digest[32], sig[64];
    nostr_sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    if (nostr_schnorr_sign(signer.seckey, digest, sig) != 0) std::abort();
    *id = hex(digest, 32);

    cJSON* event = cJSON_CreateObject();
    cJSON_AddStringToObject(event, "id", id->c_str());
    cJSON_AddStringToObject(event, "pubkey", signer.pubkey.c_str());
    cJSON_AddNumberToObject(event, "created_at", static_cast<double>(created_at));
    cJSON_AddNumberToObject(event, "kind", 1);
    // The event takes ownership of tags, so deleting the event frees them.
    cJSON_AddItemToObject(event, "tags", tags);
    cJSON_AddStringToObject(event, "content", content.c_str());
    cJSON_AddStringToObject(event, "sig", hex(sig, 64).c_str());
    const std::string out = print_compact(event);
    cJSON_Delete(event);
    return out;
}
