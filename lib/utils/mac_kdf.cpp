// HMAC-SHA256 and HMAC-SHA512 (RFC 2104), HKDF with HMAC-SHA256 (RFC 5869) and
// PBKDF2-HMAC-SHA512 (RFC 8018).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sha256_internal.h"
#include "utils.h"

using namespace ostrel::internal;

namespace {

using hash_fn = int (*)(const unsigned char*, size_t, unsigned char*);

// HMAC: block size B, digest size L, two short-lived heap buffers.
template <size_t B, size_t L>
int hmac(hash_fn hash, const unsigned char* key, size_t key_len, const unsigned char* data,
         size_t data_len, unsigned char* mac) {
    if (key == nullptr || data == nullptr || mac == nullptr) return -1;
    if (data_len > SIZE_MAX - B) return -1;

    unsigned char k[B] = {};
    if (key_len > B) {
        if (hash(key, key_len, k) != 0) return -1;
    } else if (key_len > 0) {
        std::memcpy(k, key, key_len);
    }

    unsigned char* inner_buf = static_cast<unsigned char*>(std::malloc(data_len + B));
    if (inner_buf == nullptr) {
        secure_zero(k, sizeof k);
        return -1;
    }
    for (size_t i = 0; i < B; ++i) inner_buf[i] = k[i] ^ 0x36;
    if (data_len > 0) std::memcpy(inner_buf + B, data, data_len);
    unsigned char inner[L];
    const int inner_rc = hash(inner_buf, data_len + B, inner);
    secure_zero(inner_buf, B);
    std::free(inner_buf);

    unsigned char* outer_buf =
        inner_rc == 0 ? static_cast<unsigned char*>(std::malloc(B + L)) : nullptr;
    if (outer_buf == nullptr) {
        secure_zero(k, sizeof k);
        secure_zero(inner, sizeof inner);
        return -1;
    }
    for (size_t i = 0; i < B; ++i) outer_buf[i] = k[i] ^ 0x5c;
    std::memcpy(outer_buf + B, inner, L);
    const int rc = hash(outer_buf, B + L, mac);
    secure_zero(outer_buf, B + L);
    std::free(outer_buf);
    secure_zero(k, sizeof k);
    secure_zero(inner, sizeof inner);
    return rc == 0 ? 0 : -1;
}

}  // namespace

extern "C" int nostr_hmac_sha256(const unsigned char* key, size_t key_len,
                                 const unsigned char* data, size_t data_len, unsigned char* mac) {
    return hmac<64, 32>(nostr_sha256, key, key_len, data, data_len, mac);
}

extern "C" int nostr_hmac_sha512(const unsigned char* key, size_t key_len,
                                 const unsigned char* data, size_t data_len, unsigned char* mac) {
    return hmac<128, 64>(nostr_sha512, key, key_len, data, data_len, mac);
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

extern "C" int nostr_hkdf_expand(const unsigned char* prk, size_t prk_len,
                                 const unsigned char* info, size_t info_len, unsigned char* okm,
                                 size_t okm_len) {
    if (okm_len == 0 || okm_len > 255 * 32) return -1;
    if (prk == nullptr || okm == nullptr) return -1;
    if (info == nullptr) info_len = 0;  // a null info counts as empty
    if (info_len > SIZE_MAX - 33) return -1;

    unsigned char* work = static_cast<unsigned char*>(std::malloc(info_len + 33));
    if (work == nullptr) return -1;
    unsigned char t[32];
    size_t done = 0;
    size_t t_len = 0;  // 0 for T(0), the empty string
    for (unsigned counter = 1; done < okm_len; ++counter) {
        // work = T(i-1) || info || counter
        if (t_len) std::memcpy(work, t, t_len);
        if (info_len) std::memcpy(work + t_len, info, info_len);
        work[t_len + info_len] = static_cast<unsigned char>(counter);
        if (nostr_hmac_sha256(prk, prk_len, work, t_len + info_len + 1, t) != 0) {
            secure_zero(work, info_len + 33);
            std::free(work);
            secure_zero(t, sizeof t);
            return -1;
        }
        t_len = 32;
        const size_t take = okm_len - done < 32 ? okm_len - done : 32;
        std::memcpy(okm + done, t, take);
        done += take;
    }
    secure_zero(work, info_len + 33);
    std::free(work);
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
extern "C" int nostr_pbkdf2_hmac_sha512(const unsigned char* password, size_t password_len,
                                        const unsigned char* salt, size_t salt_len,
                                        int iterations, unsigned char* output,
                                        size_t output_len) {
    if (password == nullptr || salt == nullptr || output == nullptr) return -1;
    if (iterations <= 0 || output_len == 0 || output_len % 64 != 0) return -1;
    if (salt_len > SIZE_MAX - 4) return -1;

    unsigned char* buf = static_cast<unsigned char*>(std::malloc(salt_len + 4));
    if (buf == nullptr) return -1;
    if (salt_len) std::memcpy(buf, salt, salt_len);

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

    const size_t blocks = output_len / 64;
    for (size_t block = 1; block <= blocks; ++block) {
        store_be32(buf + salt_len, static_cast<uint32_t>(block));
        // U1 = HMAC(password, salt || INT(block))
        std::memcpy(s, istate, sizeof s);
        sha512_finish(s, 128, buf, salt_len + 4);
        std::memcpy(w, s, 64);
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
    secure_zero(buf, salt_len + 4);
    std::free(buf);
    return 0;
}
