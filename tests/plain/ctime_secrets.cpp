// Constant-time check of the secret-handling codecs and of the RFC 6979 nonce under valgrind, in
// the manner of libsecp256k1's ctime tests: the secret bytes are marked undefined, and memcheck
// reports any branch or memory index that depends on them. The library marks its verdicts public
// with declassify() (built with OSTREL_CTIME_CHECK here). Exits 1 on a wrong result; valgrind's
// --error-exitcode reports a secret-dependent branch. Run as: valgrind ... ctime_secrets
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "codec_internal.h"
#include "utils.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "wrong result: %s\n", what);
        ++failures;
    }
}

template <typename T>
void make_public(T* value) {
    VALGRIND_MAKE_MEM_DEFINED(value, sizeof *value);
}

// Every byte value as a digit pair position, hex digits both cases, through the decoder.
void hex_digits() {
    for (int c = 0; c < 256; ++c) {
        unsigned char secret = static_cast<unsigned char>(c);
        VALGRIND_MAKE_MEM_UNDEFINED(&secret, 1);
        uint32_t valid;
        uint32_t value = ostrel::internal::hex_digit_value(secret, &valid);
        make_public(&valid);
        make_public(&value);
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        check(valid == (digit ? 0xffu : 0u), "hex digit validity");
    }
}

// A secret key's text decoded and the key encoded back. nostr_hex_to_bytes is entered after
// its length check (a strlen, which branches on whether a character is the NUL).
void hex_key_round_trip() {
    char text[] = "3B58755292AFCCE9e5fd2bd84c6a6e7fbe8a5c92b0ea3f4d7e9b1c2d3e4f5061";
    VALGRIND_MAKE_MEM_UNDEFINED(text, 64);
    unsigned char key[32];
    int rc = ostrel::internal::hex_decode(text, key, 32);
    make_public(&rc);
    check(rc == 0, "hex decode of a key");
    text[5] = 'x';  // a bad digit: only its position is made public
    rc = ostrel::internal::hex_decode(text, key, 32);
    make_public(&rc);
    check(rc == -1, "hex decode stops at a bad digit");
    char back[65];
    nostr_bytes_to_hex(key, 32, back);
    make_public(&back);
    check(
        std::strcmp(back, "3b58755292afcce9e5fd2bd84c6a6e7fbe8a5c92b0ea3f4d7e9b1c2d3e4f5061") == 0,
        "hex encode of a key");
}

void word_lookup() {
    const int indices[] = {0, 1, 1023, 2046, 2047};
    for (int expected : indices) {
        char word[9] = {};
        const size_t len = std::strlen(BIP39_WORDLIST[expected]);
        std::memcpy(word, BIP39_WORDLIST[expected], len);
        VALGRIND_MAKE_MEM_UNDEFINED(word, len);
        unsigned index;
        const int rc = ostrel::internal::bip39_word_index(word, len, &index);
        make_public(&index);
        check(rc == 0 && index == unsigned(expected), "word lookup");
    }
}

// A whole mnemonic validated with the low five bits of every letter undefined: the letter
// itself is secret, while the bits that tell a letter from a space or a NUL stay defined.
void mnemonic_validate(const char* mnemonic, int expected) {
    char text[256];
    const size_t len = std::strlen(mnemonic);
    std::memcpy(text, mnemonic, len + 1);
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == ' ') continue;
        unsigned char vbits = 0x1f;
        VALGRIND_SET_VBITS(text + i, &vbits, 1);
    }
    int rc = nostr_bip39_mnemonic_validate(text);
    make_public(&rc);
    check(rc == expected, mnemonic);
}

// An RFC 6979 nonce of a secret key: the HMAC-DRBG and the check of each candidate against
// the group order branch on neither; only the candidate's verdict is made public.
void rfc6979_nonce() {
    unsigned char key[32], hash[32], expected[32], k[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<unsigned char>(0x3b ^ (29 * i));
        hash[i] = static_cast<unsigned char>(i);
    }
    check(nostr_rfc6979_generate_k(key, hash, expected) == 0, "nonce with a public key");
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    int rc = nostr_rfc6979_generate_k(key, hash, k);
    make_public(&rc);
    make_public(&k);
    check(rc == 0 && std::memcmp(k, expected, sizeof k) == 0, "nonce with a secret key");
}

}  // namespace

int main() {
    hex_digits();
    hex_key_round_trip();
    word_lookup();
    mnemonic_validate("legal winner thank year wave sausage worth useful legal winner thank yellow",
                      0);
    mnemonic_validate("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong", 0);
    mnemonic_validate("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", -1);
    rfc6979_nonce();
    if (!RUNNING_ON_VALGRIND) std::fprintf(stderr, "not under valgrind: results only\n");
    return failures == 0 ? 0 : 1;
}
