// NIP-44 v2 encrypt and decrypt of a 1 KiB message against a reference made of OpenSSL's
// ChaCha20, HMAC-SHA256 and Base64 (HKDF-expand done with OpenSSL's HMAC), both under the same
// conversation key from our ECDH and HKDF; and ChaCha20 alone against OpenSSL's, over 1 KiB and
// 64 KiB. After the usual table the program prints each figure's ratio (above 1: faster).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../lib/internal/chacha20.h"
#include "nostr_nip44.h"
#include "ratio_reporter.h"
#include "utils.h"

namespace {

// Plaintext bytes per message. At 1024 the padding adds nothing, so the payload is 1 + 32 + (2 +
// 1024) + 32 = 1091 bytes, or 1456 Base64 characters. The NIP-44 throughputs count these plaintext
// bytes, not the longer payload.
constexpr size_t MESSAGE = 1024;

struct fixture_t {
    unsigned char key[32];
    unsigned char nonce[32];
    std::string plaintext;
    std::string payload;
};

// Built once, on the first call, which each benchmark makes before its timed loop. Keys and nonce
// are fixed, so the payload is the same in every run and can serve as the expected output of both
// encryptions and the input of both decryptions.
const fixture_t& fixture() {
    static const fixture_t f = [] {
        fixture_t v{};
        // Comes before the key derivation and encryption calls below, which use the library.
        nostr_init();
        unsigned char a[32], b[32], b_pub[32];
        for (int i = 0; i < 32; ++i) a[i] = uint8_t(i + 1), b[i] = uint8_t(0x40 + i);
        nostr_ec_public_key_from_private_key(b, b_pub);
        nostr_nip44_conversation_key(a, b_pub, v.key);
        std::memset(v.nonce, 0x5c, sizeof v.nonce);
        for (size_t i = 0; i < MESSAGE; ++i) v.plaintext.push_back(char('a' + i % 26));
        // One more than the payload length, for the terminating NUL that the assignment from
        // out.data() reads up to.
        std::vector<char> out(nostr_nip44_payload_length(MESSAGE) + 1);
        nostr_nip44_encrypt(v.key, v.nonce, v.plaintext.data(), MESSAGE, out.data(), out.size());
        v.payload = out.data();
        return v;
    }();
    return f;
}

// The reference's ChaCha20: OpenSSL's IV is the 4-byte little-endian counter, then the nonce.
void openssl_chacha20(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* nonce12,
                      uint8_t* data, size_t len) {
    // The first four bytes stay zero, so the keystream starts at block 0.
    uint8_t iv[16] = {};
    std::memcpy(iv + 4, nonce12, 12);
    int n = 0;
    // Setting key and IV again on each call restarts the keystream, which lets one context serve a
    // whole benchmark loop. ChaCha20 only XORs, so this same encrypt call also decrypts, and it
    // may work in place.
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, data, &n, data, int(len));
}

// HKDF-expand(conversation key, nonce, 76) with OpenSSL's HMAC: three blocks.
void openssl_message_keys(const uint8_t* key, const uint8_t* nonce, uint8_t keys[96]) {
    uint8_t block[32 + 32 + 1];
    // Length of the previous block at the front of the HMAC input: 0 in the first round, which
    // hashes 33 bytes (nonce and counter), then 32, which makes it 65.
    size_t prev = 0;
    for (uint8_t i = 1; i <= 3; ++i) {
        if (prev) std::memcpy(block, keys + 32 * (i - 2), 32);
        std::memcpy(block + prev, nonce, 32);
        block[prev + 32] = i;
        HMAC(EVP_sha256(), key, 32, block, prev + 33, keys + 32 * (i - 1), nullptr);
        prev = 32;
    }
}

// Rounds up to a multiple of a chunk that grows with the length, and never below 32. For n = 1025,
// p becomes 2048 and the chunk 256, giving 256 * (1024 / 256 + 1) = 1280; for n = 33 the chunk is
// 32 and the result 64. The n - 1 keeps an exact multiple such as 1024 unchanged.
size_t padded_length(size_t n) {
    if (n <= 32) return 32;
    size_t p = 1;
    while (p < n) p <<= 1;
    const size_t chunk = p <= 256 ? 32 : p / 8;
    return chunk * ((n - 1) / chunk + 1);
}

// The reference encryption: the same steps as ours, OpenSSL primitives, buffers cleansed too.
size_t reference_encrypt(EVP_CIPHER_CTX* ctx, const fixture_t& f, char* payload) {
    const size_t len = f.plaintext.size(), padded = 2 + padded_length(len);
    // Layout: version at 0, nonce at 1, ciphertext at 33, MAC in the last 32 bytes. The zero fill
    // provides the padding after the message.
    std::vector<uint8_t> raw(1 + 32 + padded + 32, 0);
    raw[0] = 2;
    std::memcpy(raw.data() + 1, f.nonce, 32);
    // The length goes in big-endian and is encrypted along with the message and its padding.
    raw[33] = uint8_t(len >> 8);
    raw[34] = uint8_t(len);
    std::memcpy(raw.data() + 35, f.plaintext.data(), len);
    uint8_t keys[96];
    openssl_message_keys(f.key, f.nonce, keys);
    openssl_chacha20(ctx, keys, keys + 32, raw.data() + 33, padded);
    // Runs after the encryption, since the MAC covers the nonce and the ciphertext. The version
    // byte is left out.
    HMAC(EVP_sha256(), keys + 44, 32, raw.data() + 1, 32 + padded, raw.data() + 33 + padded,
         nullptr);
    OPENSSL_cleanse(keys, sizeof keys);
    // Also writes a terminating NUL that the returned count leaves out, so payload needs one byte
    // beyond the Base64 text.
    const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(payload), raw.data(), int(raw.size()));
    OPENSSL_cleanse(raw.data(), raw.size());
    return size_t(n);
}

// The reference decryption: decode, MAC check, ChaCha20, unpad, copy out.
size_t reference_decrypt(EVP_CIPHER_CTX* ctx, const fixture_t& f, char* plaintext) {
    const std::string& p = f.payload;
    std::vector<uint8_t> raw(p.size() / 4 * 3);
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const uint8_t*>(p.data()), int(p.size()));
    // EVP_DecodeBlock counts the zero bytes that '=' stands for. Here 1456 characters decode to
    // 1092, and one '=' brings that to 1091.
    for (size_t i = p.size(); i > 0 && p[i - 1] == '='; --i) --n;
    // 99 is the shortest payload: 1 + 32 + (2 + 32) + 32. A failed decode returns -1 and ends here
    // too.
    if (n < 99 || raw[0] != 2) return 0;
    const size_t ct = size_t(n) - 65;
    uint8_t keys[96], mac[32];
    openssl_message_keys(f.key, raw.data() + 1, keys);
    HMAC(EVP_sha256(), keys + 44, 32, raw.data() + 1, 32 + ct, mac, nullptr);
    size_t len = 0;
    // On a mismatch nothing is decrypted or copied, and the result is 0.
    if (CRYPTO_memcmp(mac, raw.data() + 33 + ct, 32) == 0) {
        openssl_chacha20(ctx, keys, keys + 32, raw.data() + 33, ct);
        len = (size_t(raw[33]) << 8) | raw[34];
        // The padded size must match the ciphertext exactly, which also keeps len within the
        // decrypted bytes for the copy below. A rejected length becomes 0, so nothing is copied.
        if (len == 0 || ct != 2 + padded_length(len)) len = 0;
        std::memcpy(plaintext, raw.data() + 35, len);
    }
    OPENSSL_cleanse(keys, sizeof keys);
    OPENSSL_cleanse(raw.data(), raw.size());
    return len;
}

void BM_Nip44Encrypt(benchmark::State& state) {
    const fixture_t& f = fixture();
    std::vector<char> payload(f.payload.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_nip44_encrypt(f.key, f.nonce, f.plaintext.data(),
                                                     f.plaintext.size(), payload.data(),
                                                     payload.size()));
    }
    // Checked once after the loop, outside the timing. The nonce is the fixture's, so a correct
    // encryption reproduces its payload byte for byte.
    if (f.payload != payload.data()) state.SkipWithError("payload differs from the fixture");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MESSAGE));
}

void BM_Reference_Nip44Encrypt(benchmark::State& state) {
    const fixture_t& f = fixture();
    std::vector<char> payload(f.payload.size() + 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) benchmark::DoNotOptimize(reference_encrypt(ctx, f, payload.data()));
    EVP_CIPHER_CTX_free(ctx);
    if (f.payload != payload.data()) state.SkipWithError("reference payload differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MESSAGE));
}

void BM_Nip44Decrypt(benchmark::State& state) {
    const fixture_t& f = fixture();
    // The payload is longer than the plaintext it carries, so its size is ample room.
    std::vector<char> plaintext(f.payload.size());
    size_t len = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_nip44_decrypt(f.key, f.payload.c_str(), plaintext.data(),
                                                     plaintext.size(), &len));
    }
    if (f.plaintext != std::string(plaintext.data(), len)) state.SkipWithError("wrong plaintext");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MESSAGE));
}

void BM_Reference_Nip44Decrypt(benchmark::State& state) {
    const fixture_t& f = fixture();
    std::vector<char> plaintext(f.payload.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    size_t len = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(len = reference_decrypt(ctx, f, plaintext.data()));
    EVP_CIPHER_CTX_free(ctx);
    if (f.plaintext != std::string(plaintext.data(), len)) state.SkipWithError("wrong plaintext");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MESSAGE));
}

void BM_ChaCha20(benchmark::State& state) {
    std::vector<uint8_t> data(size_t(state.range(0)), 0x33);
    const uint8_t key[32] = {1}, nonce[12] = {2};
    for (auto _ : state) {
        // Works in place, so each iteration transforms the previous one's output; the amount of
        // work depends on the size alone.
        ostrel::internal::chacha20_xor(key, nonce, 0, data.data(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpenSSL_ChaCha20(benchmark::State& state) {
    std::vector<uint8_t> data(size_t(state.range(0)), 0x33);
    const uint8_t key[32] = {1}, nonce[12] = {2};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        openssl_chacha20(ctx, key, nonce, data.data(), data.size());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Nip44Encrypt);
BENCHMARK(BM_Reference_Nip44Encrypt);
BENCHMARK(BM_Nip44Decrypt);
BENCHMARK(BM_Reference_Nip44Decrypt);
// The argument becomes part of the benchmark's name, as in BM_ChaCha20/65536 for 64 * 1024. The
// pairs in main refer to these names, so a changed size or function name has to be changed there
// as well.
BENCHMARK(BM_ChaCha20)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenSSL_ChaCha20)->Arg(1024)->Arg(64 * 1024);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv,
                                  "Ratio to the OpenSSL reference (speed, ours / reference)",
                                  {{"BM_Nip44Encrypt", "BM_Reference_Nip44Encrypt", 0.8},
                                   {"BM_Nip44Decrypt", "BM_Reference_Nip44Decrypt", 0.8},
                                   {"BM_ChaCha20/1024", "BM_OpenSSL_ChaCha20/1024", 0.0},
                                   {"BM_ChaCha20/65536", "BM_OpenSSL_ChaCha20/65536", 0.0}});
}
