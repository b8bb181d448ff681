// NIP-44 v2: every entry of the published vectors (tests/vectors/nip44.vectors.json), the limits
// of plaintext, payload and buffers, tampering, and misuse.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "curve_test_support.h"
#include "handles.h"
#include "nostr_nip44.h"
#include "test_hex.h"
#include "utils.h"

namespace {

// The file is parsed on the first call and the tree stays in a function-local static, so the raw
// cJSON pointers handed out by the helpers below remain usable for the rest of the run. A file
// that cannot be opened leaves the text empty, the parse gives null, and vector_list then reports
// the missing list as a test failure.
const cJSON* vectors() {
    static const json_ptr root = [] {
        std::ifstream in(OSTREL_VECTORS_DIR "/nip44.vectors.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return json_ptr(cJSON_Parse(text.str().c_str()));
    }();
    return root.get();
}

// The pointers are borrowed from the parsed tree, so callers must not delete them. A null array
// gives an empty vector, because cJSON_ArrayForEach checks for null before it starts.
std::vector<const cJSON*> items(const cJSON* array) {
    std::vector<const cJSON*> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) out.push_back(item);
    return out;
}

// The entries at v2.<group>.<name>; fails the test when there are none.
std::vector<const cJSON*> vector_list(const char* group, const char* name) {
    // cJSON_GetObjectItem returns null for a null object, so a missing level falls through the
    // chain to the check below instead of crashing.
    const cJSON* list =
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(vectors(), "v2"), group), name);
    // This check is what keeps a loop over an absent or empty list from passing without testing
    // anything. It is non-fatal: the caller goes on with an empty vector and the test is still
    // marked as failed.
    EXPECT_TRUE(cJSON_IsArray(list) && cJSON_GetArraySize(list) > 0) << group << "." << name;
    return items(list);
}

// Returns a copy, and "" after a recorded failure when the member is missing or not a string, so
// callers can use the result without a check of their own.
std::string text_of(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    EXPECT_TRUE(cJSON_IsString(item)) << name;
    return cJSON_IsString(item) ? item->valuestring : "";
}

std::vector<uint8_t> hex_of(const cJSON* object, const char* name) {
    return from_hex(text_of(object, name));
}

// The long-message vectors give digests instead of full texts, so plaintexts and payloads are
// compared through this hex form.
std::string sha256_hex(const std::string& s) {
    uint8_t d[32];
    SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
    return to_hex(d, sizeof d);
}

// The result is the 32-byte x coordinate alone, the form that the conversation key call takes for
// the other party.
std::vector<uint8_t> public_key(const std::vector<uint8_t>& secret) {
    std::vector<uint8_t> x(32);
    EXPECT_EQ(nostr_ec_public_key_from_private_key(secret.data(), x.data()), 0);
    return x;
}

std::vector<uint8_t> conversation(const std::vector<uint8_t>& secret,
                                  const std::vector<uint8_t>& public_x) {
    std::vector<uint8_t> key(32);
    EXPECT_EQ(nostr_nip44_conversation_key(secret.data(), public_x.data(), key.data()), 0);
    return key;
}

// An empty nonce is passed as null, which makes the library draw a random one; a 32-byte nonce
// gives a reproducible payload. The buffer has one byte more than the payload length for the
// closing NUL, and the resize cuts that byte off again. After a refused encryption the failure is
// recorded and the result is an empty string.
std::string encrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                    const std::string& plaintext) {
    std::string payload(nostr_nip44_payload_length(plaintext.size()) + 1, '\0');
    const int n =
        nostr_nip44_encrypt(key.data(), nonce.empty() ? nullptr : nonce.data(), plaintext.data(),
                            plaintext.size(), payload.data(), payload.size());
    EXPECT_GT(n, 0) << "encrypt of " << plaintext.size() << " bytes";
    payload.resize(n > 0 ? size_t(n) : 0);
    return payload;
}

// The result code of decrypt; the plaintext into *out on success.
int decrypt(const std::vector<uint8_t>& key, const std::string& payload, std::string* out) {
    // Base64 text is longer than the bytes it encodes, so a buffer of the payload's size plus one
    // for the NUL holds any plaintext the payload can carry. The extra byte also keeps the buffer
    // non-empty for an empty payload.
    std::vector<char> buffer(payload.size() + 1);
    size_t len = 0;
    const int rc =
        nostr_nip44_decrypt(key.data(), payload.c_str(), buffer.data(), buffer.size(), &len);
    // The explicit length keeps NUL bytes inside the plaintext, which a C string copy would cut
    // short.
    if (rc == 0 && out != nullptr) out->assign(buffer.data(), len);
    return rc;
}

// Test-side Base64 (OpenSSL) for building altered payloads.
std::string base64_of(const std::vector<uint8_t>& raw) {
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
    // NUL: 99 bytes need 132 + 1. The resize below drops the NUL.
    std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.data(), int(raw.size()));
    text.resize(size_t(n));
    return text;
}

// EVP_DecodeBlock counts the bytes that '=' stands for as decoded zeros, so the loop takes one off
// the length for each closing '='. A payload of 176 characters with one '=' decodes to 132 and is
// cut to 131 bytes.
std::vector<uint8_t> raw_of(const std::string& payload) {
    std::vector<uint8_t> raw(payload.size() / 4 * 3);
    const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const uint8_t*>(payload.data()),
                                  int(payload.size()));
    EXPECT_GT(n, 0);
    size_t len = size_t(n);
    for (size_t i = payload.size(); i > 0 && payload[i - 1] == '='; --i) --len;
    raw.resize(len);
    return raw;
}

using Nip44 = initialised_library;

}  // namespace

TEST_F(Nip44, ConversationKeyVectors) {
    for (const cJSON* v : vector_list("valid", "get_conversation_key")) {
        SCOPED_TRACE(text_of(v, "sec1"));
        EXPECT_EQ(to_hex(conversation(hex_of(v, "sec1"), hex_of(v, "pub2"))),
                  text_of(v, "conversation_key"));
    }
}

TEST_F(Nip44, ConversationKeyRefusesInvalidKeys) {
    for (const cJSON* v : vector_list("invalid", "get_conversation_key")) {
        SCOPED_TRACE(text_of(v, "note"));
        uint8_t key[32];
        // The temporary vectors from hex_of live until the end of the full expression, so their
        // data pointers are valid throughout the call.
        EXPECT_EQ(
            nostr_nip44_conversation_key(hex_of(v, "sec1").data(), hex_of(v, "pub2").data(), key),
            -1);
    }
}

// The derivation the payloads rest on: HKDF-expand(conversation key, nonce, 76) cut 32/12/32.
TEST_F(Nip44, MessageKeyVectors) {
    // This group is an object with one conversation key shared by an array of nonces, not a plain
    // list, so vector_list does not fit it.
    const cJSON* group = cJSON_GetObjectItem(
        cJSON_GetObjectItem(cJSON_GetObjectItem(vectors(), "v2"), "valid"), "get_message_keys");
    const auto conversation_key = hex_of(group, "conversation_key");
    for (const cJSON* v : items(cJSON_GetObjectItem(group, "keys"))) {
        SCOPED_TRACE(text_of(v, "nonce"));
        uint8_t keys[76];
        // A failed expansion must stop the test here, since the comparisons below would read
        // uninitialised bytes.
        ASSERT_EQ(nostr_hkdf_expand(conversation_key.data(), 32, hex_of(v, "nonce").data(), 32,
                                    keys, sizeof keys),
                  0);
        EXPECT_EQ(to_hex(keys, 32), text_of(v, "chacha_key"));
        EXPECT_EQ(to_hex(keys + 32, 12), text_of(v, "chacha_nonce"));
        EXPECT_EQ(to_hex(keys + 44, 32), text_of(v, "hmac_key"));
    }
}

// Padded lengths show in the payload: 4 * ceil((1 + 32 + 2 + padded + 32) / 3) characters.
TEST_F(Nip44, PaddedLengthVectors) {
    for (const cJSON* v : vector_list("valid", "calc_padded_len")) {
        const size_t unpadded = size_t(cJSON_GetArrayItem(v, 0)->valuedouble);
        const size_t padded = size_t(cJSON_GetArrayItem(v, 1)->valuedouble);
        SCOPED_TRACE("unpadded " + std::to_string(unpadded));
        // Adding 2 before the integer division rounds up. For 1 byte padded to 32 this is 4 * (101
        // / 3) = 4 * 33 = 132. Entries above the plaintext limit expect 0, the value for a length
        // that cannot be encrypted.
        const size_t expected =
            unpadded <= NOSTR_NIP44_MAX_PLAINTEXT ? 4 * ((67 + padded + 2) / 3) : 0;
        EXPECT_EQ(nostr_nip44_payload_length(unpadded), expected);
    }
}

TEST_F(Nip44, EncryptDecryptVectors) {
    for (const cJSON* v : vector_list("valid", "encrypt_decrypt")) {
        SCOPED_TRACE(text_of(v, "plaintext").substr(0, 40));
        const auto sec1 = hex_of(v, "sec1"), sec2 = hex_of(v, "sec2");
        const auto key = conversation(sec1, public_key(sec2));
        EXPECT_EQ(to_hex(key), text_of(v, "conversation_key"));
        // With the nonce taken from the vector the encryption is deterministic, so the whole
        // payload can be compared as text.
        EXPECT_EQ(encrypt(key, hex_of(v, "nonce"), text_of(v, "plaintext")), text_of(v, "payload"));
        std::string plaintext;
        // Decryption derives its key from the other side, sec2 with the public key of sec1, which
        // shows that both parties reach the same conversation key.
        EXPECT_EQ(decrypt(conversation(sec2, public_key(sec1)), text_of(v, "payload"), &plaintext),
                  0);
        EXPECT_EQ(plaintext, text_of(v, "plaintext"));
    }
}

TEST_F(Nip44, LongMessageVectors) {
    for (const cJSON* v : vector_list("valid", "encrypt_decrypt_long_msg")) {
        std::string plaintext;
        const std::string pattern = text_of(v, "pattern");
        const int repeat = cJSON_GetObjectItem(v, "repeat")->valueint;
        for (int i = 0; i < repeat; ++i) plaintext += pattern;
        SCOPED_TRACE(pattern + " x " + std::to_string(repeat));
        // The rebuilt plaintext is checked first, so that a later mismatch points at the
        // encryption and not at the pattern or the repeat count.
        ASSERT_EQ(sha256_hex(plaintext), text_of(v, "plaintext_sha256"));
        const auto key = hex_of(v, "conversation_key");
        const std::string payload = encrypt(key, hex_of(v, "nonce"), plaintext);
        EXPECT_EQ(sha256_hex(payload), text_of(v, "payload_sha256"));
        std::string back;
        EXPECT_EQ(decrypt(key, payload, &back), 0);
        EXPECT_EQ(back, plaintext);
    }
}

// 65535 bytes is the longest plaintext (the 2-byte prefix); the extended 6-byte prefix of 65536
// bytes and more is refused, as are the lengths of the invalid vectors.
TEST_F(Nip44, PlaintextLengthLimits) {
    const auto key = from_hex("c41c775356fd92eadc63ff5a0dc1da211b268cbea22316767095b2871ea1412d");
    const auto nonce = from_hex("0000000000000000000000000000000000000000000000000000000000000001");
    const std::string longest = encrypt(key, nonce, std::string(65535, 'a'));
    // 65535 bytes are padded to 65536, which makes 67 + 65536 = 65603 raw bytes and 4 * 21868 =
    // 87472 characters.
    EXPECT_EQ(longest.size(), size_t(NOSTR_NIP44_MAX_PAYLOAD));
    EXPECT_EQ(sha256_hex(longest),
              "6d8c2810d1e870fbaa1f0a0937126cca837a15f9260e27060c331d70a3c0bc84");
    std::string back;
    EXPECT_EQ(decrypt(key, longest, &back), 0);
    EXPECT_EQ(back, std::string(65535, 'a'));

    std::vector<size_t> refused = {65536, 65537};
    for (const cJSON* v : vector_list("invalid", "encrypt_msg_lengths")) {
        refused.push_back(size_t(v->valuedouble));
    }
    // 100 bytes are too few even for the shortest payload of 132 characters. Expecting the format
    // error rather than the buffer error therefore also fixes the order: the plaintext length is
    // judged before the capacity.
    std::vector<char> payload(100);
    for (size_t len : refused) {
        SCOPED_TRACE("length " + std::to_string(len));
        const std::string plaintext(len, 'a');
        EXPECT_EQ(nostr_nip44_encrypt(key.data(), nonce.data(), plaintext.data(), len,
                                      payload.data(), payload.size()),
                  NOSTR_ERROR_NIP44_INVALID_FORMAT);
        EXPECT_EQ(nostr_nip44_payload_length(len), 0u);
    }
}

// Invalid MAC: the key or payload is wrong. Every other refusal is a format fault: a version
// other than 2 or a '#', a length out of range, bad Base64, or bad padding under a valid MAC.
TEST_F(Nip44, DecryptRefusalVectors) {
    for (const cJSON* v : vector_list("invalid", "decrypt")) {
        const std::string note = text_of(v, "note");
        SCOPED_TRACE(note);
        // The note is matched exactly, so a vector with any other wording for a MAC failure would
        // be expected to give the format error.
        const int expected = note == "invalid MAC" ? NOSTR_ERROR_NIP44_DECRYPT_FAILED
                                                   : NOSTR_ERROR_NIP44_INVALID_FORMAT;
        EXPECT_EQ(decrypt(hex_of(v, "conversation_key"), text_of(v, "payload"), nullptr), expected);
    }
}

TEST_F(Nip44, PayloadLengthLimits) {
    const std::vector<uint8_t> key(32, 7), nonce(32, 9);
    const std::string shortest = encrypt(key, nonce, "a");
    // One byte is padded to 32, so the raw payload is 67 + 32 = 99 bytes, or 132 characters with
    // no '='.
    ASSERT_EQ(shortest.size(), 132u);
    const std::string longest = encrypt(key, nonce, std::string(65535, 'b'));
    ASSERT_EQ(longest.size(), size_t(NOSTR_NIP44_MAX_PAYLOAD));
    struct length_case_t {
        const char* name;
        std::string payload;
        int rc;
    };
    // The lengths on both sides of the limits come in two kinds: 131 and 87473 are not multiples
    // of four, while 128 and 87476 are. The 128-character case is well-formed Base64 of 96 bytes,
    // so it tests the lower limit itself. The '#' case keeps the valid length of 132 and differs
    // in its first character.
    const length_case_t cases[] = {
        {"132 characters", shortest, 0},
        {"131 characters", shortest.substr(0, 131), NOSTR_ERROR_NIP44_INVALID_FORMAT},
        {"128 characters", shortest.substr(0, 128), NOSTR_ERROR_NIP44_INVALID_FORMAT},
        {"empty", "", NOSTR_ERROR_NIP44_INVALID_FORMAT},
        {"87472 characters", longest, 0},
        {"87473 characters", longest + "A", NOSTR_ERROR_NIP44_INVALID_FORMAT},
        {"87476 characters", longest + "AAAA", NOSTR_ERROR_NIP44_INVALID_FORMAT},
        {"'#' for another encoding", "#" + shortest.substr(1), NOSTR_ERROR_NIP44_INVALID_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decrypt(key, c.payload, nullptr), c.rc);
    }
}

// Base64 must be padded and '=' may only close the text; the library's decoder alone would
// read both of these.
TEST_F(Nip44, RefusesUnpaddedOrInterruptedBase64) {
    const std::vector<uint8_t> key(32, 7), nonce(32, 9);
    const std::string payload = encrypt(key, nonce, std::string(33, 'c'));  // 131 bytes
    // 33 bytes are padded to 64, giving 131 raw bytes, two more than a multiple of three, hence
    // one '='. The check makes sure that the substr below removes padding and not data.
    ASSERT_EQ(payload.back(), '=');
    // The unaltered payload must decrypt, so that the refusals below can be put down to the edits.
    ASSERT_EQ(decrypt(key, payload, nullptr), 0);
    std::string unpadded = payload.substr(0, payload.size() - 1);
    std::string interrupted = payload;
    // Position 40 starts a group of four well before the end of the 176 characters, so the '='
    // signs stand inside the text while its length stays the same.
    interrupted[40] = '=';
    interrupted[41] = '=';
    std::string spaced = payload;
    spaced[40] = ' ';
    for (const std::string& bad : {unpadded, interrupted, spaced}) {
        EXPECT_EQ(decrypt(key, bad, nullptr), NOSTR_ERROR_NIP44_INVALID_FORMAT) << bad;
    }
}

// Any changed bit of nonce, ciphertext or MAC fails the MAC; a changed version byte is another
// version. Positions are drawn from a printed seed.
TEST_F(Nip44, TamperedPayloadsAreRefused) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<uint8_t> key(32, 3), other_key(32, 4);
    // The nonce is random here, so the payload differs from run to run; the seed reproduces the
    // positions and bits that are changed, not the bytes themselves.
    const std::string payload = encrypt(key, {}, std::string(300, 'd'));
    EXPECT_EQ(decrypt(other_key, payload, nullptr), NOSTR_ERROR_NIP44_DECRYPT_FAILED);
    const std::vector<uint8_t> raw = raw_of(payload);
    // The two test-side helpers must be exact inverses, otherwise a refusal could come from the
    // re-encoding instead of the flipped bit.
    ASSERT_EQ(base64_of(raw), payload);
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> altered = raw;
        // The first round always takes the version byte, which 200 random draws from 387 bytes
        // could miss. Later rounds may hit it too, so the expected code depends on the position
        // and not on the round.
        const size_t at = i == 0 ? 0 : rng() % raw.size();
        // The mask has exactly one bit set, so the byte always changes and a version of 2 can
        // never stay 2.
        altered[at] ^= uint8_t(1u << (rng() % 8));
        SCOPED_TRACE("byte " + std::to_string(at));
        EXPECT_EQ(decrypt(key, base64_of(altered), nullptr),
                  at == 0 ? NOSTR_ERROR_NIP44_INVALID_FORMAT : NOSTR_ERROR_NIP44_DECRYPT_FAILED);
    }
}

TEST_F(Nip44, RoundTripsAnyBytesWithRandomNonces) {
    const std::vector<uint8_t> key(32, 5);
    // The explicit length is needed because the text starts with a NUL. The literal has 11
    // characters, and the twelfth byte is its own terminator, so the plaintext also ends in a NUL
    // that must survive the round trip.
    const std::string plaintext("\0a\0\xff\x80 bytes", 12);
    const std::string first = encrypt(key, {}, plaintext), second = encrypt(key, {}, plaintext);
    // Key and plaintext are equal, so the difference comes from the nonces.
    EXPECT_NE(first, second);
    for (const std::string& payload : {first, second}) {
        std::string back;
        EXPECT_EQ(decrypt(key, payload, &back), 0);
        EXPECT_EQ(back, plaintext);
    }
}

// The payload needs its length + 1 bytes; the plaintext its length + 1 for the NUL, and a short
// buffer reports the length needed without writing.
TEST_F(Nip44, BufferCapacityLimits) {
    const std::vector<uint8_t> key(32, 6), nonce(32, 1);
    const std::string plaintext(40, 'e');
    // 40 bytes are padded to 64, so the payload has 176 characters and needs 177 bytes. The first
    // call below offers 176, one too few.
    const size_t chars = nostr_nip44_payload_length(plaintext.size());
    // The 'x' filling shows whether a refused call has written to the start of the buffer, and
    // later that the NUL at the end was put there by the library.
    std::vector<char> payload(chars + 1, 'x');
    EXPECT_EQ(nostr_nip44_encrypt(key.data(), nonce.data(), plaintext.data(), plaintext.size(),
                                  payload.data(), chars),
              NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL);
    EXPECT_EQ(payload[0], 'x');
    ASSERT_EQ(nostr_nip44_encrypt(key.data(), nonce.data(), plaintext.data(), plaintext.size(),
                                  payload.data(), chars + 1),
              int(chars));
    EXPECT_EQ(payload[chars], '\0');

    std::vector<char> out(plaintext.size() + 1, 'x');
    size_t len = 0;
    // A capacity of 40 would hold the plaintext but not its NUL, so the call is refused and len
    // still reports 40, without the NUL.
    EXPECT_EQ(nostr_nip44_decrypt(key.data(), payload.data(), out.data(), plaintext.size(), &len),
              NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, plaintext.size());
    EXPECT_EQ(out[0], 'x');
    ASSERT_EQ(nostr_nip44_decrypt(key.data(), payload.data(), out.data(), out.size(), &len), 0);
    // Built without a length on purpose: the comparison holds only if decrypt wrote the NUL right
    // after the 40 bytes.
    EXPECT_EQ(std::string(out.data()), plaintext);
}

// Each call spoils one argument and keeps the others usable: the buffers are large enough for the
// one-byte message, and a null nonce is allowed in encrypt, so it is not what causes the refusals
// there.
TEST_F(Nip44, MisuseIsRefused) {
    const std::vector<uint8_t> key(32, 6);
    const std::string payload = encrypt(key, {}, "m");
    char text[200];
    char plain[8];
    size_t len = 0;
    uint8_t out[32];
    const int format = NOSTR_ERROR_NIP44_INVALID_FORMAT;
    EXPECT_EQ(nostr_nip44_encrypt(nullptr, nullptr, "m", 1, text, sizeof text), format);
    EXPECT_EQ(nostr_nip44_encrypt(key.data(), nullptr, nullptr, 1, text, sizeof text), format);
    EXPECT_EQ(nostr_nip44_encrypt(key.data(), nullptr, "m", 1, nullptr, sizeof text), format);
    // The pointer is valid here; it is the length of 0 that is refused, since a plaintext needs at
    // least one byte.
    EXPECT_EQ(nostr_nip44_encrypt(key.data(), nullptr, "", 0, text, sizeof text), format);
    EXPECT_EQ(nostr_nip44_decrypt(nullptr, payload.c_str(), plain, sizeof plain, &len), format);
    EXPECT_EQ(nostr_nip44_decrypt(key.data(), nullptr, plain, sizeof plain, &len), format);
    EXPECT_EQ(nostr_nip44_decrypt(key.data(), payload.c_str(), nullptr, sizeof plain, &len),
              format);
    EXPECT_EQ(nostr_nip44_decrypt(key.data(), payload.c_str(), plain, sizeof plain, nullptr),
              format);
    EXPECT_EQ(nostr_nip44_conversation_key(nullptr, KEY_ONE.data(), out), -1);
    EXPECT_EQ(nostr_nip44_conversation_key(KEY_ONE.data(), nullptr, out), -1);
    EXPECT_EQ(nostr_nip44_conversation_key(KEY_ONE.data(), from_hex(G_X_HEX).data(), nullptr), -1);
    // All pointers are valid in this call, so the refusal has to come from the value of the public
    // key.
    EXPECT_EQ(nostr_nip44_conversation_key(KEY_ONE.data(), X_OFF_CURVE.data(), out), -1);
}

// A plain TEST under its own suite name, because GoogleTest does not let TEST and TEST_F share one
// and the fixture would initialise the library. The arguments are well-formed, so -1 stands for
// the missing initialisation; the test depends on the library being uninitialised when it runs.
TEST(Nip44WithoutInit, ConversationKeyNeedsTheLibrary) {
    uint8_t out[32];
    EXPECT_EQ(nostr_nip44_conversation_key(KEY_TWO.data(), from_hex(G_X_HEX).data(), out), -1);
}
