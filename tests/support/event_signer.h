// Signed test events, made independently of the relay and the library: the id is OpenSSL's
// SHA-256 of the serialisation that common clients write (cJSON's compact printer escapes as
// JSON.stringify does) and the signature comes from libsecp256k1 itself.
#pragma once

#include <cstdint>
#include <string>

struct test_signer_t {
    unsigned char seckey[32];
    std::string pubkey;  // 64 lowercase hex characters
};

struct test_event_t {
    int64_t created_at = 1700000000;
    int32_t kind = 1;
    std::string tags = "[]";  // JSON text of the tags member; "" leaves the member out
    std::string content = "hello";
};

// A fixed key for each seed byte (the secret key is 31 zero bytes and the seed, seed > 0).
test_signer_t make_test_signer(uint8_t seed);

// [0,pubkey,created_at,kind,tags,content] as clients write it; tags that are absent or not an
// array are written as [].
std::string client_serialization(const std::string& pubkey, const test_event_t& event);

// The event as compact JSON text, id and sig over client_serialization.
std::string sign_test_event(const test_signer_t& signer, const test_event_t& event);
// The same, with id and sig over the given serialisation text instead.
std::string sign_test_event_over(const test_signer_t& signer, const test_event_t& event,
                                 const std::string& serialization);

// 64 hex characters that are not the x coordinate of any curve point.
std::string off_curve_pubkey_hex();
