// Event verification: any JSON is verified or refused with an OK reason and without a fault;
// and an event built from the input's content and tags, with its id taken over the compact
// JSON that clients write and signed, verifies, while the same event with other content does
// not, when the input is UTF-8 as every client message that the relay reads. The relay's id
// serialisation must equal that compact JSON byte for byte.
// Input: JSON text. Its "content", "tags", "kind" and "created_at" shape the built event.
#include <cjson/cJSON.h>
#include <nostr_common.h>
#include <utils.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "events/event_serialize.h"
#include "events/event_verify.h"
#include "events/utf8.h"
#include "fuzz_check.h"
#include "handles.h"
#include "store/event_ingest.h"

namespace {

constexpr unsigned char SECRET_KEY[32] = {
    0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88, 0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xf1, 0x01,
    0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0, 0x0f};
char g_pubkey_hex[65];

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A value that cJSON's compact printer writes exactly as the relay's serialiser does: strings
// and arrays of them, nested. Numbers print differently and are left out.
bool is_plain_tags(const cJSON* item) {
    if (cJSON_IsString(item)) return true;
    if (!cJSON_IsArray(item)) return false;
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
        if (!is_plain_tags(child)) return false;
    }
    return true;
}

// An integral number that cJSON prints in plain decimal, else the fallback.
double integral_or(const cJSON* item, double low, double high, double fallback) {
    if (!cJSON_IsNumber(item)) return fallback;
    const double v = item->valuedouble + 0.0;  // -0 is written as 0 by clients and the relay
    return std::trunc(v) == v && v >= low && v <= high ? v : fallback;
}

void check_any_event(cJSON* event) {
    const char* reason = nullptr;
    const int rc = verify_event(event, &reason);
    FUZZ_CHECK(reason != nullptr);
    if (rc == 0) {
        FUZZ_CHECK(reason[0] == '\0');
    } else {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(starts_with(reason, "invalid: ") || starts_with(reason, "error: "));
    }
}

std::string hex_of(const unsigned char* bytes, size_t count) {
    std::string hex(2 * count + 1, '\0');
    nostr_bytes_to_hex(bytes, count, hex.data());
    hex.resize(2 * count);
    return hex;
}

// Builds and signs an event as a client would; checks that it verifies, and that the relay's
// serialisation is the client's.
void check_signed_event(const cJSON* content, const cJSON* tags, double kind, double created_at) {
    json_ptr serial(cJSON_CreateArray());
    cJSON_AddItemToArray(serial.get(), cJSON_CreateNumber(0));
    cJSON_AddItemToArray(serial.get(), cJSON_CreateString(g_pubkey_hex));
    cJSON_AddItemToArray(serial.get(), cJSON_CreateNumber(created_at));
    cJSON_AddItemToArray(serial.get(), cJSON_CreateNumber(kind));
    cJSON_AddItemToArray(serial.get(),
                         tags != nullptr ? cJSON_Duplicate(tags, 1) : cJSON_CreateArray());
    cJSON_AddItemToArray(serial.get(), cJSON_CreateString(content->valuestring));
    json_text_ptr compact(cJSON_PrintUnformatted(serial.get()));
    FUZZ_CHECK(compact != nullptr);

    event_serialization_t ours{};
    FUZZ_CHECK(serialize_event_for_id(g_pubkey_hex, int64_t(created_at), int32_t(kind), tags,
                                      content->valuestring, EVENT_ESCAPE_CONTROLS, &ours) == 0);
    FUZZ_CHECK(ours.length == std::strlen(compact.get()));
    FUZZ_CHECK(std::memcmp(ours.text.get(), compact.get(), ours.length) == 0);

    unsigned char id[32], sig[64];
    nostr_sha256(reinterpret_cast<const unsigned char*>(compact.get()), std::strlen(compact.get()),
                 id);
    FUZZ_CHECK(nostr_schnorr_sign(SECRET_KEY, id, sig) == 0);
    json_ptr event(cJSON_CreateObject());
    cJSON_AddStringToObject(event.get(), "id", hex_of(id, 32).c_str());
    cJSON_AddStringToObject(event.get(), "pubkey", g_pubkey_hex);
    cJSON_AddNumberToObject(event.get(), "created_at", created_at);
    cJSON_AddNumberToObject(event.get(), "kind", kind);
    if (tags != nullptr) cJSON_AddItemToObject(event.get(), "tags", cJSON_Duplicate(tags, 1));
    cJSON_AddStringToObject(event.get(), "content", content->valuestring);
    cJSON_AddStringToObject(event.get(), "sig", hex_of(sig, 64).c_str());
    const char* reason = nullptr;
    FUZZ_CHECK(verify_event(event.get(), &reason) == 0);

    // Other content under the same id and signature.
    const std::string other = std::string(content->valuestring) + "!";
    cJSON_ReplaceItemInObject(event.get(), "content", cJSON_CreateString(other.c_str()));
    FUZZ_CHECK(verify_event(event.get(), &reason) == -1);
    FUZZ_CHECK(std::strcmp(reason, "invalid: event id does not match") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(nostr_init() == NOSTR_SUCCESS);
    unsigned char pubkey[32];
    FUZZ_CHECK(nostr_ec_public_key_from_private_key(SECRET_KEY, pubkey) == 0);
    nostr_bytes_to_hex(pubkey, 32, g_pubkey_hex);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The relay parses a NUL-ended copy of each message.
    const std::string text(reinterpret_cast<const char*>(data), size);
    json_ptr root(cJSON_Parse(text.c_str()));
    if (!cJSON_IsObject(root.get())) return 0;
    check_any_event(root.get());

    // Events reach verification only from client messages that are UTF-8.
    if (!is_valid_utf8(text.c_str(), std::strlen(text.c_str()))) return 0;
    const cJSON* content = cJSON_GetObjectItem(root.get(), "content");
    const cJSON* tags = cJSON_GetObjectItem(root.get(), "tags");
    if (!cJSON_IsString(content) ||
        (tags != nullptr && !(cJSON_IsArray(tags) && is_plain_tags(tags))))
        return 0;
    const double kind =
        integral_or(cJSON_GetObjectItem(root.get(), "kind"), -2147483648.0, 2147483647.0, 1);
    const double created_at =
        integral_or(cJSON_GetObjectItem(root.get(), "created_at"), -1e14, 1e14, 1700000000);
    check_signed_event(content, tags, kind, created_at);
    return 0;
}
