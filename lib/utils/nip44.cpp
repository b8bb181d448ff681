// NIP-44 version 2: conversation key, message keys, padding, ChaCha20, HMAC-SHA256 over
// nonce || ciphertext, Base64 of version || nonce || ciphertext || mac. Secrets are wiped.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chacha20.h"
#include "nostr_nip44.h"
#include "nostr_secp256k1.h"
#include "secure_zero.h"
#include "utils.h"

using ostrel::internal::secure_zero;

namespace {

constexpr uint8_t VERSION = 2;
constexpr size_t NONCE_SIZE = 32;
constexpr size_t MAC_SIZE = 32;
constexpr size_t PREFIX_SIZE = 2;  // u16 length; the 6-byte form starts at 65536 bytes
// Version, nonce and MAC around the ciphertext.
constexpr size_t OVERHEAD = 1 + NONCE_SIZE + MAC_SIZE;
// Shortest payload: a 1-byte plaintext padded to 32, 2-byte prefix: 99 bytes, 132 characters.
constexpr size_t MIN_RAW = OVERHEAD + PREFIX_SIZE + 32;
constexpr size_t MIN_PAYLOAD = 132;
constexpr unsigned char SALT[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};

// The 76 bytes of HKDF-expand(conversation key, nonce) and the three keys cut from them.
struct message_keys_t {
    uint8_t bytes[76];
    const uint8_t* chacha_key() const { return bytes; }
    const uint8_t* chacha_nonce() const { return bytes + 32; }
    const uint8_t* hmac_key() const { return bytes + 44; }
};

// A heap buffer that is wiped before it is freed; p is null when the allocation failed.
struct wiped_buffer_t {
    uint8_t* p;
    size_t n;
    explicit wiped_buffer_t(size_t size) : p(static_cast<uint8_t*>(std::malloc(size))), n(size) {}
    ~wiped_buffer_t() {
        if (p != nullptr) secure_zero(p, n);
        std::free(p);
    }
    wiped_buffer_t(const wiped_buffer_t&) = delete;
    wiped_buffer_t& operator=(const wiped_buffer_t&) = delete;
};

// The padded length (without prefix) of an unpadded length of 1..65535 bytes: 32 up to 32
// bytes, then multiples of an eighth of the next power of two (32 up to 256).
size_t padded_length(size_t unpadded) {
    if (unpadded <= 32) return 32;
    size_t next_power = 1;
    while (next_power < unpadded) next_power <<= 1;  // 1 << (floor(log2(unpadded - 1)) + 1)
    const size_t chunk = next_power <= 256 ? 32 : next_power / 8;
    return chunk * ((unpadded - 1) / chunk + 1);
}

int message_keys(const unsigned char* conversation_key, const uint8_t* nonce,
                 message_keys_t& keys) {
    return nostr_hkdf_expand(conversation_key, 32, nonce, NONCE_SIZE, keys.bytes,
                             sizeof keys.bytes);
}

bool equal_constant_time(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// True for padded Base64 (length a multiple of 4, at most two '=' at the end only) of the
// standard alphabet.
bool is_padded_base64(const char* text, size_t n) {
    if (n % 4 != 0) return false;
    size_t data_chars = n;
    while (data_chars > 0 && n - data_chars < 2 && text[data_chars - 1] == '=') --data_chars;
    for (size_t i = 0; i < data_chars; ++i) {
        const char c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int nostr_nip44_conversation_key(const unsigned char secret_key[32],
                                            const unsigned char public_key_x[32],
                                            unsigned char conversation_key[32]) {
    if (secret_key == nullptr || public_key_x == nullptr || conversation_key == nullptr) return -1;
    if (nostr_ec_private_key_verify(secret_key) != 0) return -1;
    unsigned char shared_x[32];
    int rc = ecdh_shared_secret(secret_key, public_key_x, shared_x);
    if (rc == 0)
        rc = nostr_hkdf_extract(SALT, sizeof SALT, shared_x, sizeof shared_x, conversation_key);
    secure_zero(shared_x, sizeof shared_x);
    return rc == 0 ? 0 : -1;
}

extern "C" size_t nostr_nip44_payload_length(size_t plaintext_len) {
    if (plaintext_len == 0 || plaintext_len > NOSTR_NIP44_MAX_PLAINTEXT) return 0;
    const size_t raw = OVERHEAD + PREFIX_SIZE + padded_length(plaintext_len);
    return 4 * ((raw + 2) / 3);
}

namespace {

// Builds version || nonce || ChaCha20(prefix || plaintext || zeros) || mac in raw (raw.n bytes).
int seal_payload(const unsigned char* conversation_key, const uint8_t* nonce, const char* plaintext,
                 size_t plaintext_len, wiped_buffer_t& raw) {
    uint8_t* const padded = raw.p + 1 + NONCE_SIZE;
    const size_t padded_len = raw.n - OVERHEAD;
    raw.p[0] = VERSION;
    std::memcpy(raw.p + 1, nonce, NONCE_SIZE);
    padded[0] = uint8_t(plaintext_len >> 8);
    padded[1] = uint8_t(plaintext_len);
    std::memcpy(padded + PREFIX_SIZE, plaintext, plaintext_len);
    std::memset(padded + PREFIX_SIZE + plaintext_len, 0, padded_len - PREFIX_SIZE - plaintext_len);

    message_keys_t keys;
    int rc = message_keys(conversation_key, nonce, keys);
    if (rc == 0) {
        ostrel::internal::chacha20_xor(keys.chacha_key(), keys.chacha_nonce(), 0, padded, padded,
                                       padded_len);
        rc = nostr_hmac_sha256(keys.hmac_key(), 32, raw.p + 1, NONCE_SIZE + padded_len,
                               padded + padded_len);
    }
    secure_zero(&keys, sizeof keys);
    return rc == 0 ? 0 : NOSTR_ERROR_CRYPTO_FAILED;
}

// Checks the MAC of raw (version, nonce, ciphertext, mac; n bytes), then decrypts the
// ciphertext in place. 0 or a NOSTR_ERROR_* code.
int open_payload(const unsigned char* conversation_key, uint8_t* raw, size_t n) {
    const uint8_t* const nonce = raw + 1;
    uint8_t* const ciphertext = raw + 1 + NONCE_SIZE;
    const size_t ciphertext_len = n - OVERHEAD;
    message_keys_t keys;
    uint8_t mac[MAC_SIZE];
    int rc =
        message_keys(conversation_key, nonce, keys) == 0 &&
                nostr_hmac_sha256(keys.hmac_key(), 32, nonce, NONCE_SIZE + ciphertext_len, mac) == 0
            ? 0
            : NOSTR_ERROR_CRYPTO_FAILED;
    if (rc == 0 && !equal_constant_time(mac, raw + n - MAC_SIZE, MAC_SIZE)) {
        rc = NOSTR_ERROR_NIP44_DECRYPT_FAILED;
    }
    if (rc == 0) {
        ostrel::internal::chacha20_xor(keys.chacha_key(), keys.chacha_nonce(), 0, ciphertext,
                                       ciphertext, ciphertext_len);
    }
    secure_zero(&keys, sizeof keys);
    secure_zero(mac, sizeof mac);
    return rc;
}

// The plaintext length that the padded bytes declare, or 0 when the padding is wrong.
size_t unpadded_length(const uint8_t* padded, size_t padded_len) {
    const size_t len = (size_t(padded[0]) << 8) | padded[1];
    // 0 would announce the 6-byte prefix of plaintexts from 65536 bytes, which no payload of
    // at most NOSTR_NIP44_MAX_PAYLOAD characters can hold.
    if (len == 0 || padded_len != PREFIX_SIZE + padded_length(len)) return 0;
    return len;
}

}  // namespace

extern "C" int nostr_nip44_encrypt(const unsigned char conversation_key[32],
                                   const unsigned char* nonce32, const char* plaintext,
                                   size_t plaintext_len, char* payload, size_t capacity) {
    if (conversation_key == nullptr || plaintext == nullptr || payload == nullptr) {
        return NOSTR_ERROR_NIP44_INVALID_FORMAT;
    }
    const size_t chars = nostr_nip44_payload_length(plaintext_len);
    if (chars == 0) return NOSTR_ERROR_NIP44_INVALID_FORMAT;
    if (capacity < chars + 1) return NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL;

    uint8_t nonce[NONCE_SIZE];
    if (nonce32 != nullptr) {
        std::memcpy(nonce, nonce32, NONCE_SIZE);
    } else if (nostr_secp256k1_get_random_bytes(nonce, NONCE_SIZE) != 1) {
        return NOSTR_ERROR_CRYPTO_FAILED;
    }
    wiped_buffer_t raw(OVERHEAD + PREFIX_SIZE + padded_length(plaintext_len));
    if (raw.p == nullptr) return NOSTR_ERROR_MEMORY_FAILED;
    const int rc = seal_payload(conversation_key, nonce, plaintext, plaintext_len, raw);
    if (rc != 0) return rc;
    return static_cast<int>(base64_encode(raw.p, raw.n, payload, capacity));
}

extern "C" int nostr_nip44_decrypt(const unsigned char conversation_key[32], const char* payload,
                                   char* plaintext, size_t capacity, size_t* plaintext_len) {
    if (conversation_key == nullptr || payload == nullptr || plaintext == nullptr ||
        plaintext_len == nullptr) {
        return NOSTR_ERROR_NIP44_INVALID_FORMAT;
    }
    // A leading '#' marks an encoding other than Base64: a version this code does not know.
    const size_t n = strnlen(payload, NOSTR_NIP44_MAX_PAYLOAD + 1);
    if (n < MIN_PAYLOAD || n > NOSTR_NIP44_MAX_PAYLOAD || payload[0] == '#') {
        return NOSTR_ERROR_NIP44_INVALID_FORMAT;
    }
    if (!is_padded_base64(payload, n)) return NOSTR_ERROR_NIP44_INVALID_FORMAT;
    wiped_buffer_t raw(n / 4 * 3);
    if (raw.p == nullptr) return NOSTR_ERROR_MEMORY_FAILED;
    const size_t raw_len = base64_decode(payload, raw.p);
    if (raw_len < MIN_RAW || raw.p[0] != VERSION) return NOSTR_ERROR_NIP44_INVALID_FORMAT;

    const int rc = open_payload(conversation_key, raw.p, raw_len);
    if (rc != 0) return rc;
    const uint8_t* const padded = raw.p + 1 + NONCE_SIZE;
    const size_t len = unpadded_length(padded, raw_len - OVERHEAD);
    if (len == 0) return NOSTR_ERROR_NIP44_INVALID_FORMAT;
    *plaintext_len = len;
    if (capacity < len + 1) return NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL;
    std::memcpy(plaintext, padded + PREFIX_SIZE, len);
    plaintext[len] = '\0';
    return 0;
}
