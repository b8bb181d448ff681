// Test events signed with libsecp256k1 and hashed with OpenSSL.
#include "event_signer.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "handles.h"
#include "test_hex.h"
#include "test_json.h"

namespace {

// Created on the first call and shared by all later ones; it is kept until the process ends, so
// callers must not destroy it.
secp256k1_context* context() {
    static secp256k1_context* ctx =
        secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    return ctx;
}

// The tags member's value, or null when the event has none.
json_ptr parse_tags(const std::string& tags) {
    // Bad JSON also ends in null, but records a test failure first; the caller then carries on as
    // if the event had no tags.
    if (tags.empty()) return nullptr;
    json_ptr parsed(cJSON_Parse(tags.c_str()));
    EXPECT_NE(parsed, nullptr) << "bad tags JSON in test: " << tags;
    return parsed;
}

}  // namespace

// The secret key is the number seed itself, 31 zero bytes and then the seed, so a seed gives the
// same key in every run. It must not be 0, which secp256k1 rejects as a secret key.
test_signer_t make_test_signer(uint8_t seed) {
    test_signer_t signer{};
    signer.seckey[31] = seed;
    secp256k1_keypair keypair;
    secp256k1_xonly_pubkey xonly;
    unsigned char x[32];
    EXPECT_EQ(secp256k1_keypair_create(context(), &keypair, signer.seckey), 1);
    EXPECT_EQ(secp256k1_keypair_xonly_pub(context(), &xonly, nullptr, &keypair), 1);
    EXPECT_EQ(secp256k1_xonly_pubkey_serialize(context(), x, &xonly), 1);
    signer.pubkey = to_hex(x, sizeof x);
    return signer;
}

std::string client_serialization(const std::string& pubkey, const test_event_t& event) {
    json_ptr array(cJSON_CreateArray());
    cJSON_AddItemToArray(array.get(), cJSON_CreateNumber(0));
    cJSON_AddItemToArray(array.get(), cJSON_CreateString(pubkey.c_str()));
    cJSON_AddItemToArray(array.get(), cJSON_CreateNumber(static_cast<double>(event.created_at)));
    cJSON_AddItemToArray(array.get(), cJSON_CreateNumber(event.kind));
    json_ptr tags = parse_tags(event.tags);
    // The array takes ownership of the released tags. Absent tags, or a value that is not an
    // array, are hashed as [], even though sign_test_event_over leaves the member out or writes
    // the value as given.
    cJSON_AddItemToArray(array.get(),
                         cJSON_IsArray(tags.get()) ? tags.release() : cJSON_CreateArray());
    cJSON_AddItemToArray(array.get(), cJSON_CreateString(event.content.c_str()));
    return json_compact(array.get());
}

std::string sign_test_event(const test_signer_t& signer, const test_event_t& event) {
    return sign_test_event_over(signer, event, client_serialization(signer.pubkey, event));
}

// The id and signature cover the bytes of serialization, which need not match event; the members
// come from event. A caller can thus build an event whose signature fits its id while the id does
// not fit its members.
std::string sign_test_event_over(const test_signer_t& signer, const test_event_t& event,
                                 const std::string& serialization) {
    unsigned char id[32];
    SHA256(reinterpret_cast<const unsigned char*>(serialization.data()), serialization.size(), id);
    secp256k1_keypair keypair;
    unsigned char sig[64];
    EXPECT_EQ(secp256k1_keypair_create(context(), &keypair, signer.seckey), 1);
    // With null for the auxiliary randomness the signature is deterministic: the same signer and
    // serialization give the same sig.
    EXPECT_EQ(secp256k1_schnorrsig_sign32(context(), sig, id, &keypair, nullptr), 1);

    json_ptr object(cJSON_CreateObject());
    cJSON_AddStringToObject(object.get(), "id", to_hex(id, sizeof id).c_str());
    cJSON_AddStringToObject(object.get(), "pubkey", signer.pubkey.c_str());
    cJSON_AddNumberToObject(object.get(), "created_at", static_cast<double>(event.created_at));
    cJSON_AddNumberToObject(object.get(), "kind", event.kind);
    if (json_ptr tags = parse_tags(event.tags))
        cJSON_AddItemToObject(object.get(), "tags", tags.release());
    cJSON_AddStringToObject(object.get(), "content", event.content.c_str());
    cJSON_AddStringToObject(object.get(), "sig", to_hex(sig, sizeof sig).c_str());
    return json_compact(object.get());
}

std::string off_curve_pubkey_hex() {
    unsigned char x[32] = {0};
    secp256k1_xonly_pubkey parsed;
    // About half of all x values have no point; the first few small ones settle it.
    for (int v = 1; v < 256; ++v) {
        x[31] = static_cast<unsigned char>(v);
        // Parsing fails when no curve point has this x. Values up to 255 are far below the field
        // size, so being out of range cannot be the cause.
        if (secp256k1_xonly_pubkey_parse(context(), &parsed, x) == 0) return to_hex(x, sizeof x);
    }
    ADD_FAILURE() << "no off-curve x found";
    return std::string(64, '0');
}
