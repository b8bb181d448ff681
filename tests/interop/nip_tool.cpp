// Test-only driver for the nostr-tools differential (nip19_nip44_differential.mjs): reads one
// JSON request per line on stdin, answers one JSON line on stdout through the library's NIP-19
// and NIP-44 functions. A refusal is {"error": <code>}.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "handles.h"
#include "nostr_nip19.h"
#include "nostr_nip44.h"
#include "test_hex.h"

namespace {

// A missing member and one that is not a string both read as an empty string, so callers cannot
// tell absent from empty. A null request gives the same result, because cJSON's lookup returns
// null for it.
std::string field(const cJSON* request, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(request, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// The result has exactly size bytes whatever the request held: short input is padded with zero
// bytes and long input is cut. Callers rely on this when they copy or pass 32 bytes from data()
// without checking a length.
std::vector<uint8_t> hex_field(const cJSON* request, const char* name, size_t size) {
    std::vector<uint8_t> bytes = from_hex(field(request, name));
    bytes.resize(size);
    return bytes;
}

void add_hex(cJSON* reply, const char* name, const uint8_t* bytes, size_t n) {
    cJSON_AddStringToObject(reply, name, to_hex(bytes, n).c_str());
}

void entity_encode(const cJSON* request, cJSON* reply) {
    nostr_nip19_entity_t e{};
    const std::string type = field(request, "type");
    // Any type other than nprofile and nevent, an absent one included, is encoded as naddr.
    e.type = type == "nprofile" ? NOSTR_NIP19_NPROFILE
             : type == "nevent" ? NOSTR_NIP19_NEVENT
                                : NOSTR_NIP19_NADDR;
    // An naddr is named by its identifier, so special keeps the zeros from the initialiser.
    if (e.type != NOSTR_NIP19_NADDR) {
        std::memcpy(e.special, hex_field(request, "special", 32).data(), 32);
    }
    // snprintf cuts an identifier that is too long for the record and still terminates it.
    std::snprintf(e.identifier, sizeof e.identifier, "%s", field(request, "identifier").c_str());
    if (!field(request, "author").empty()) {
        e.has_author = 1;
        std::memcpy(e.author, hex_field(request, "author", 32).data(), 32);
    }
    // Presence is decided by the JSON type and not by the value, so kind 0 still sets has_kind.
    const cJSON* kind = cJSON_GetObjectItem(request, "kind");
    if (cJSON_IsNumber(kind)) {
        e.has_kind = 1;
        e.kind = uint32_t(kind->valuedouble);
    }
    const cJSON* relay = nullptr;
    // An absent relays member means no iterations. Entries past NOSTR_NIP19_MAX_RELAYS are
    // dropped, which keeps the writes inside e.relays.
    cJSON_ArrayForEach(relay, cJSON_GetObjectItem(request, "relays")) {
        if (e.relay_count < NOSTR_NIP19_MAX_RELAYS) {
            std::snprintf(e.relays[e.relay_count++], NOSTR_NIP19_MAX_STRING, "%s",
                          relay->valuestring);
        }
    }
    std::vector<char> text(NOSTR_BECH32_MAX_LENGTH + 1);
    const int n = nostr_nip19_encode_entity(&e, text.data(), text.size());
    // A negative n is the error code and any other value means text was written, so the reply
    // carries exactly one of the two members.
    if (n < 0) cJSON_AddNumberToObject(reply, "error", n);
    if (n >= 0) cJSON_AddStringToObject(reply, "text", text.data());
}

void entity_decode(const cJSON* request, cJSON* reply) {
    // The record starts uninitialised and is read only after the decoder has returned 0.
    nostr_nip19_entity_t e;
    const int rc = nostr_nip19_decode_entity(field(request, "text").c_str(), &e);
    if (rc != 0) {
        cJSON_AddNumberToObject(reply, "error", rc);
        return;
    }
    // Indexed by the numeric entity type, so the order of the names must follow the values of the
    // NOSTR_NIP19 constants; slot 0 is a filler.
    static const char* const TYPES[] = {"", "nprofile", "nevent", "naddr"};
    cJSON_AddStringToObject(reply, "type", TYPES[e.type]);
    if (e.type == NOSTR_NIP19_NADDR) cJSON_AddStringToObject(reply, "identifier", e.identifier);
    if (e.type != NOSTR_NIP19_NADDR) add_hex(reply, "special", e.special, 32);
    if (e.has_author) add_hex(reply, "author", e.author, 32);
    if (e.has_kind) cJSON_AddNumberToObject(reply, "kind", e.kind);
    // The relays array is present even when empty, while author and kind appear only when the
    // entity has them.
    cJSON* relays = cJSON_AddArrayToObject(reply, "relays");
    for (size_t i = 0; i < e.relay_count; ++i) {
        cJSON_AddItemToArray(relays, cJSON_CreateString(e.relays[i]));
    }
}

void bare_encode(const cJSON* request, cJSON* reply) {
    // A 32-byte value under a four-letter prefix takes 4 + 1 + 52 + 6 = 63 characters in bech32,
    // which with the terminator fills the buffer exactly.
    char text[64];
    const int n = nostr_nip19_encode(field(request, "prefix").c_str(),
                                     hex_field(request, "hex", 32).data(), text, sizeof text);
    if (n < 0) cJSON_AddNumberToObject(reply, "error", n);
    if (n >= 0) cJSON_AddStringToObject(reply, "text", text);
}

void bare_decode(const cJSON* request, cJSON* reply) {
    char prefix[8];
    unsigned char bytes[32];
    const int rc = nostr_nip19_decode(field(request, "text").c_str(), prefix, bytes);
    if (rc != 0) {
        cJSON_AddNumberToObject(reply, "error", rc);
        return;
    }
    cJSON_AddStringToObject(reply, "prefix", prefix);
    add_hex(reply, "hex", bytes, 32);
}

void conversation_key(const cJSON* request, cJSON* reply) {
    unsigned char key[32];
    const int rc = nostr_nip44_conversation_key(hex_field(request, "secret", 32).data(),
                                                hex_field(request, "public", 32).data(), key);
    if (rc != 0) cJSON_AddNumberToObject(reply, "error", rc);
    if (rc == 0) add_hex(reply, "key", key, 32);
}

void encrypt(const cJSON* request, cJSON* reply) {
    // Plaintext travels as hex so that zero bytes and invalid UTF-8 survive the JSON line. It is
    // not resized, since its length is part of what is encrypted.
    const std::vector<uint8_t> plaintext = from_hex(field(request, "plaintext_hex"));
    std::vector<char> payload(NOSTR_NIP44_MAX_PAYLOAD + 1);
    // The nonce comes from the request, which makes the payload repeatable and comparable with
    // another implementation's.
    const int n = nostr_nip44_encrypt(hex_field(request, "key", 32).data(),
                                      hex_field(request, "nonce", 32).data(),
                                      reinterpret_cast<const char*>(plaintext.data()),
                                      plaintext.size(), payload.data(), payload.size());
    if (n < 0) cJSON_AddNumberToObject(reply, "error", n);
    if (n >= 0) cJSON_AddStringToObject(reply, "payload", payload.data());
}

void decrypt(const cJSON* request, cJSON* reply) {
    const std::string payload = field(request, "payload");
    // The payload is base64 and also carries a nonce and a MAC, so the plaintext is shorter than
    // it. The extra byte keeps the buffer non-empty for an empty payload.
    std::vector<char> plaintext(payload.size() + 1);
    size_t len = 0;
    const int rc = nostr_nip44_decrypt(hex_field(request, "key", 32).data(), payload.c_str(),
                                       plaintext.data(), plaintext.size(), &len);
    if (rc != 0) cJSON_AddNumberToObject(reply, "error", rc);
    if (rc == 0) {
        // The length comes from len and not from a terminator, because the plaintext may contain
        // zero bytes.
        add_hex(reply, "plaintext_hex", reinterpret_cast<const uint8_t*>(plaintext.data()), len);
    }
}

}  // namespace

int main() {
    if (nostr_init() != NOSTR_SUCCESS) return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        // A line that is not JSON gives a null request, so op is empty, no branch runs and the
        // answer is {}. Each line still gets one reply, which keeps requests and replies in step.
        json_ptr request(cJSON_Parse(line.c_str()));
        json_ptr reply(cJSON_CreateObject());
        const std::string op = field(request.get(), "op");
        if (op == "nip19_encode") bare_encode(request.get(), reply.get());
        if (op == "nip19_decode") bare_decode(request.get(), reply.get());
        if (op == "entity_encode") entity_encode(request.get(), reply.get());
        if (op == "entity_decode") entity_decode(request.get(), reply.get());
        if (op == "conversation_key") conversation_key(request.get(), reply.get());
        if (op == "encrypt") encrypt(request.get(), reply.get());
        if (op == "decrypt") decrypt(request.get(), reply.get());
        json_text_ptr text(cJSON_PrintUnformatted(reply.get()));
        // Flushing after each reply lets a caller that waits for an answer before sending its next
        // line go on; buffered output would leave both sides waiting.
        std::cout << text.get() << '\n' << std::flush;
    }
    nostr_cleanup();
    return 0;
}
