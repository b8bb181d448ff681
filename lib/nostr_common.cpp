// Library entry points and the table of error texts.
#include "nostr_common.h"

#include <string_view>

#include "utils.h"

namespace {

// Wraps the crypto layer's start and stop for C callers and turns error codes into text. The
// lookup reads just a constant table, so it works before nostr_init() and after nostr_cleanup(),
// and can explain a failed start.
struct error_text_t {
    int code;
    const char* text;
};

// Rows are matched by code, not by position, so their order is free; a code added to the header
// without a row here reads as unknown.
constexpr error_text_t ERROR_TEXTS[] = {
    {NOSTR_SUCCESS, "Success"},
    {NOSTR_ERROR_INVALID_INPUT, "Invalid input"},
    {NOSTR_ERROR_CRYPTO_FAILED, "Cryptographic operation failed"},
    {NOSTR_ERROR_MEMORY_FAILED, "Memory allocation failed"},
    {NOSTR_ERROR_IO_FAILED, "I/O operation failed"},
    {NOSTR_ERROR_NETWORK_FAILED, "Network operation failed"},
    {NOSTR_ERROR_NIP04_INVALID_FORMAT, "NIP-04 invalid format"},
    {NOSTR_ERROR_NIP04_DECRYPT_FAILED, "NIP-04 decryption failed"},
    {NOSTR_ERROR_NIP04_BUFFER_TOO_SMALL, "NIP-04 buffer too small"},
    {NOSTR_ERROR_NIP44_INVALID_FORMAT, "NIP-44: Invalid format"},
    {NOSTR_ERROR_NIP44_DECRYPT_FAILED, "NIP-44: Decryption failed"},
    {NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL, "NIP-44: Buffer too small"},
    {NOSTR_ERROR_NIP05_INVALID_IDENTIFIER, "NIP-05: Invalid identifier format"},
    {NOSTR_ERROR_NIP05_HTTP_FAILED, "NIP-05: HTTP request failed"},
    {NOSTR_ERROR_NIP05_JSON_PARSE_FAILED, "NIP-05: JSON parsing failed"},
    {NOSTR_ERROR_NIP05_NAME_NOT_FOUND, "NIP-05: Name not found in .well-known"},
    {NOSTR_ERROR_NIP05_PUBKEY_MISMATCH, "NIP-05: Public key mismatch"},
    {NOSTR_ERROR_EVENT_INVALID_STRUCTURE, "Event has invalid structure"},
    {NOSTR_ERROR_EVENT_INVALID_ID, "Event has invalid ID"},
    {NOSTR_ERROR_EVENT_INVALID_PUBKEY, "Event has invalid public key"},
    {NOSTR_ERROR_EVENT_INVALID_SIGNATURE, "Event has invalid signature"},
    {NOSTR_ERROR_EVENT_INVALID_TIMESTAMP, "Event has invalid timestamp"},
    {NOSTR_ERROR_EVENT_INVALID_KIND, "Event has invalid kind"},
    {NOSTR_ERROR_EVENT_INVALID_TAGS, "Event has invalid tags"},
    {NOSTR_ERROR_EVENT_INVALID_CONTENT, "Event has invalid content"},
};

}  // namespace

// Folds each non-zero result of nostr_crypto_init() into one public code, so the caller can't tell
// the causes apart.
extern "C" int nostr_init(void) {
    return nostr_crypto_init() == 0 ? NOSTR_SUCCESS : NOSTR_ERROR_CRYPTO_FAILED;
}

extern "C" void nostr_cleanup(void) { nostr_crypto_cleanup(); }

extern "C" const char* nostr_strerror(int error_code) {
    // A linear scan, since the codes have gaps (-5 to -10, -20 to -30) and can't serve directly as
    // indexes: -12 gives "NIP-04 buffer too small".
    for (const auto& entry : ERROR_TEXTS) {
        if (entry.code == error_code) return entry.text;
    }
    // Reached by positive values and gaps such as -7.
    return "Unknown error";
}
