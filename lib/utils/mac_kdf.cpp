// HMAC-SHA256 and HMAC-SHA512 (RFC 2104), HKDF with HMAC-SHA256 (RFC 5869) and
// PBKDF2-HMAC-SHA512 (RFC 8018). The message is streamed into the hash where it lies: the
// callers' secrets (BIP-32 parent keys, RFC 6979 keys) are never copied to the heap, and every
// pad, key block and hash state on the stack is wiped before return.
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "secure_zero.h"
#include "sha512_internal.h"
#include "utils.h"

using namespace ostrel::internal;

namespace {

// The streaming hashes under HMAC, in one shape: block and digest sizes, a state, and
// init/update/final (final wipes the state) plus the one-shot hash for long keys.
struct sha256_hash {
    static constexpr size_t BLOCK = 64;
    static constexpr size_t DIGEST = 32;
    using state_t = nostr_sha256_ctx;
    static void init(state_t* st) noexcept { nostr_sha256_init(st); }
    static void update(state_t* st, const uint8_t* data, size_t len) noexcept {
        if (len > 0) nostr_sha256_update(st, data, len);
    }
    static void final(state_t* st, uint8_t* digest) noexcept { nostr_sha256_final(st, digest); }
    static void oneshot(const uint8_t* data, size_t len, uint8_t* digest) noexcept {
        nostr_sha256(data, len, digest);
    }
};

struct sha512_hash {
    static constexpr size_t BLOCK = 128;
    static constexpr size_t DIGEST = 64;
    using state_t = sha512_stream_t;
    static void init(state_t* st) noexcept { sha512_stream_init(st); }
    static void update(state_t* st, const uint8_t* data, size_t len) noexcept {
        sha512_stream_update(st, data, len);
    }
    static void final(state_t* st, uint8_t* digest) noexcept { sha512_stream_final(st, digest); }
    static void oneshot(const uint8_t* data, size_t len, uint8_t* digest) noexcept {
        nostr_sha512(data, len, digest);
    }
};

// An HMAC under way: the inner hash after the inner pad, and the key block for the outer pad.
template <class H>
struct hmac_t {
    typename H::state_t inner;
    uint8_t key_block[H::BLOCK];
};

// The key block is the key, or its hash when longer than a block, zero-padded.
template <class H>
void hmac_begin(hmac_t<H>* m, const uint8_t* key, size_t key_len) noexcept {
    std::memset(m->key_block, 0, sizeof m->key_block);
    if (key_len > H::BLOCK) {
        H::oneshot(key, key_len, m->key_block);
    } else if (key_len > 0) {
        std::memcpy(m->key_block, key, key_len);
    }
    uint8_t pad[H::BLOCK];
    for (size_t i = 0; i < H::BLOCK; ++i) pad[i] = m->key_block[i] ^ 0x36;
    H::init(&m->inner);
    H::update(&m->inner, pad, sizeof pad);
    secure_zero(pad, sizeof pad);
}

// Writes H(key ^ opad || inner digest) into mac (which may alias the key or the message) and
// wipes m.
template <class H>
void hmac_end(hmac_t<H>* m, uint8_t* mac) noexcept {
    uint8_t inner[H::DIGEST];
    H::final(&m->inner, inner);
    uint8_t pad[H::BLOCK];
    for (size_t i = 0; i < H::BLOCK; ++i) pad[i] = m->key_block[i] ^ 0x5c;
    typename H::state_t outer;
    H::init(&outer);
    H::update(&outer, pad, sizeof pad);
    H::update(&outer, inner, sizeof inner);
    H::final(&outer, mac);
    secure_zero(pad, sizeof pad);
    secure_zero(inner, sizeof inner);
    secure_zero(m, sizeof *m);
}

template <class H>
int hmac(const unsigned char* key, size_t key_len, const unsigned char* data, size_t data_len,
         unsigned char* mac) noexcept {
    if (key == nullptr || data == nullptr || mac == nullptr) return -1;
    hmac_t<H> m;
    hmac_begin(&m, key, key_len);
    H::update(&m.inner, data, data_len);
    hmac_end(&m, mac);
    return 0;
}

}  // namespace

extern "C" int nostr_hmac_sha256(const unsigned char* key, size_t key_len,
                                 const unsigned char* data, size_t data_len, unsigned char* mac) {
    return hmac<sha256_hash>(key, key_len, data, data_len, mac);
}

extern "C" int nostr_hmac_sha512(const unsigned char* key, size_t key_len,
                                 const unsigned char* data, size_t data_len, unsigned char* mac) {
    return hmac<sha512_hash>(key, key_len, data, data_len, mac);
}

extern "C" int nostr_hkdf_extract(const unsigned char* salt, size_t salt_len,
                                  const unsigned char* ikm, size_t ikm_len, unsigned char* prk) {
    if (ikm == nullptr || prk == nullptr) return -1;
    static const unsigned char zero_salt[32] = {};
    if (salt == nullptr || salt_len == 0) {
        salt = zero_salt;
        salt_len = sizeof zero_salt;
    }
    return nostr_hmac_sha256(salt, salt_len, ikm, ikm_len, prk) == 0 ? 0 : -1;
}

// T(i) = HMAC(prk, T(i-1) || info || i), streamed part by part; T(0) is empty.
extern "C" int nostr_hkdf_expand(const unsigned char* prk, size_t prk_len,
                                 const unsigned char* info, size_t info_len, unsigned char* okm,
                                 size_t okm_len) {
    if (okm_len == 0 || okm_len > 255 * 32) return -1;
    if (prk == nullptr || okm == nullptr) return -1;
    if (info == nullptr) info_len = 0;  // a null info counts as empty

    unsigned char t[32];
    size_t done = 0;
    size_t t_len = 0;
    for (unsigned counter = 1; done < okm_len; ++counter) {
        const unsigned char counter_byte = static_cast<unsigned char>(counter);
        hmac_t<sha256_hash> m;
        hmac_begin(&m, prk, prk_len);
        sha256_hash::update(&m.inner, t, t_len);
        sha256_hash::update(&m.inner, info, info_len);
        sha256_hash::update(&m.inner, &counter_byte, 1);
        hmac_end(&m, t);
        t_len = 32;
        const size_t take = okm_len - done < 32 ? okm_len - done : 32;
        std::memcpy(okm + done, t, take);
        done += take;
    }
    secure_zero(t, sizeof t);
    return 0;
}

extern "C" int nostr_hkdf(const unsigned char* salt, size_t salt_len, const unsigned char* ikm,
                          size_t ikm_len, const unsigned char* info, size_t info_len,
                          unsigned char* okm, size_t okm_len) {
    if (ikm == nullptr || okm == nullptr) return -1;
    unsigned char prk[32];
    int rc = nostr_hkdf_extract(salt, salt_len, ikm, ikm_len, prk);
    if (rc == 0) rc = nostr_hkdf_expand(prk, sizeof prk, info, info_len, okm, okm_len);
    secure_zero(prk, sizeof prk);
    return rc == 0 ? 0 : -1;
}

// PBKDF2-HMAC-SHA512. The results are those of RFC 8018 with nostr_hmac_sha512 as the PRF; the
// two HMAC pad states (the SHA-512 state after the inner and after the outer pad block) are
// computed once, and every later iteration is two block-function calls on 64-byte messages.
// Nothing is allocated: the salt is streamed from the caller's buffer.
extern "C" int nostr_pbkdf2_hmac_sha512(const unsigned char* password, size_t password_len,
                                        const unsigned char* salt, size_t salt_len, int iterations,
                                        unsigned char* output, size_t output_len) {
    if (password == nullptr || salt == nullptr || output == nullptr) return -1;
    if (iterations <= 0 || output_len == 0 || output_len % 64 != 0) return -1;

    // Key pads: a password longer than the block is replaced by its SHA-512.
    uint8_t key[128] = {};
    if (password_len > 128) {
        nostr_sha512(password, password_len, key);
    } else if (password_len > 0) {
        std::memcpy(key, password, password_len);
    }
    uint64_t istate[8], ostate[8];
    uint8_t pad[128];
    std::memcpy(istate, SHA512_IV, sizeof istate);
    for (size_t i = 0; i < 128; ++i) pad[i] = key[i] ^ 0x36;
    sha512_transform(istate, pad);
    std::memcpy(ostate, SHA512_IV, sizeof ostate);
    for (size_t i = 0; i < 128; ++i) pad[i] = key[i] ^ 0x5c;
    sha512_transform(ostate, pad);
    secure_zero(key, sizeof key);
    secure_zero(pad, sizeof pad);

    // A 64-byte message after a 128-byte pad block, padded: one block of words.
    uint64_t w[16] = {};
    w[8] = 0x8000000000000000ULL;
    w[15] = (128 + 64) * 8;
    uint64_t s[8], u[8], t[8];
    sha512_stream_t stream;
    uint8_t digest[64];

    const size_t blocks = output_len / 64;
    for (size_t block = 1; block <= blocks; ++block) {
        // U1 = HMAC(password, salt || INT(block)), the inner hash streamed from the pad state.
        uint8_t index[4];
        store_be32(index, static_cast<uint32_t>(block));
        sha512_stream_resume(&stream, istate, 128);
        sha512_stream_update(&stream, salt, salt_len);
        sha512_stream_update(&stream, index, sizeof index);
        sha512_stream_final(&stream, digest);
        for (int k = 0; k < 8; ++k) w[k] = load_be64(digest + 8 * k);
        std::memcpy(u, ostate, sizeof u);
        sha512_transform_words(u, w);
        std::memcpy(t, u, sizeof t);
        for (int j = 1; j < iterations; ++j) {
            std::memcpy(w, u, 64);
            std::memcpy(s, istate, sizeof s);
            sha512_transform_words(s, w);
            std::memcpy(w, s, 64);
            std::memcpy(u, ostate, sizeof u);
            sha512_transform_words(u, w);
            for (int k = 0; k < 8; ++k) t[k] ^= u[k];
        }
        for (int k = 0; k < 8; ++k) store_be64(output + (block - 1) * 64 + 8 * k, t[k]);
    }

    secure_zero(istate, sizeof istate);
    secure_zero(ostate, sizeof ostate);
    secure_zero(w, sizeof w);
    secure_zero(s, sizeof s);
    secure_zero(u, sizeof u);
    secure_zero(t, sizeof t);
    secure_zero(digest, sizeof digest);
    return 0;
}
