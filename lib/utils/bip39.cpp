// BIP-39 mnemonics over the English word list: entropy to words, validation of a mnemonic
// (words, count and checksum) and the PBKDF2 stretch of a mnemonic into a 64-byte seed.
// Validation takes the same time whichever listed words the mnemonic holds: each word is
// compared with every entry, and the bits are packed without branches. What timing still
// shows is the text's shape: where the spaces are, so the length of each word.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "codec_internal.h"
#include "declassify.h"
#include "secure_zero.h"
#include "utils.h"

using ostrel::internal::declassify;
using ostrel::internal::secure_zero;

namespace {

constexpr size_t WORD_BITS = 11;
constexpr size_t MAX_WORDS = 24;
constexpr size_t MAX_BITS_BYTES = 33;  // 256 bits of entropy and 8 of checksum
constexpr size_t VALIDATE_MAX_CHARS = 1023;
constexpr int SEED_ITERATIONS = 2048;
constexpr size_t SEED_SIZE = 64;
constexpr char SALT_PREFIX[] = "mnemonic";

bool is_entropy_length(size_t len) {
    return len == 16 || len == 20 || len == 24 || len == 28 || len == 32;
}

bool is_word_count(size_t count) {
    return count == 12 || count == 15 || count == 18 || count == 21 || count == 24;
}

// The 11-bit group at position index of bits, most significant bit first.
unsigned read_word_index(const unsigned char* bits, size_t index) {
    unsigned value = 0;
    for (size_t b = index * WORD_BITS; b < (index + 1) * WORD_BITS; ++b) {
        value = (value << 1) | ((bits[b / 8] >> (7 - b % 8)) & 1u);
    }
    return value;
}

// ORs value into the 11-bit group at position index of bits (which start zero there).
void write_word_index(unsigned char* bits, size_t index, unsigned value) {
    for (size_t i = 0; i < WORD_BITS; ++i) {
        const size_t b = index * WORD_BITS + i;
        const unsigned bit = (value >> (WORD_BITS - 1 - i)) & 1u;
        bits[b / 8] |= uint8_t(bit << (7 - b % 8));
    }
}

// The first entropy_len * 8 / 32 bits of SHA-256(entropy), left-aligned in one byte.
int checksum_byte(const unsigned char* entropy, size_t entropy_len, unsigned char* out) {
    unsigned char digest[32];
    if (nostr_sha256(entropy, entropy_len, digest) != 0) return -1;
    const unsigned cs_bits = unsigned(entropy_len / 4);
    *out = uint8_t(digest[0] & (0xFFu << (8 - cs_bits)));
    secure_zero(digest, sizeof digest);
    return 0;
}

// True when the words' trailing checksum bits match the SHA-256 of their entropy bits.
bool checksum_matches(const unsigned* indices, size_t count) {
    unsigned char bits[MAX_BITS_BYTES] = {};
    for (size_t i = 0; i < count; ++i) write_word_index(bits, i, indices[i]);
    const size_t entropy_len = count * WORD_BITS * 32 / 33 / 8;
    unsigned char expected = 0;
    bool ok = checksum_byte(bits, entropy_len, &expected) == 0 &&
              bits[entropy_len] == expected;  // checksum bits are left-aligned, rest 0
    secure_zero(bits, sizeof bits);
    declassify(&ok, sizeof ok);  // the verdict is the answer, not a secret
    return ok;
}

// Splits text at runs of spaces (only the space character) and looks every word up.
// Returns the number of words, storing the indices of the first MAX_WORDS, or -1 at the
// first word that is not listed. The indices are the secret: the caller wipes its array, and
// the words past MAX_WORDS are looked up into a local that is wiped here.
long split_mnemonic(std::string_view text, unsigned* indices) {
    unsigned spare = 0;
    ostrel::internal::wipe_on_exit wipe_spare(spare);
    long count = 0;
    size_t pos = 0;
    while (true) {
        const size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) return count;
        const size_t end = std::min(text.find(' ', start), text.size());
        unsigned* index = count < long(MAX_WORDS) ? &indices[count] : &spare;
        if (ostrel::internal::bip39_word_index(text.data() + start, end - start, index) != 0) {
            return -1;
        }
        ++count;
        pos = end;
    }
}

}  // namespace

namespace ostrel::internal {

// Lengths outside 3..8 match no entry; they are public (the spaces show them), so refusing
// them early gives nothing away.
int bip39_word_index(const char* word, size_t len, unsigned* index) noexcept {
    *index = 0;
    if (len < 3 || len > 8) return -1;
    uint64_t packed = 0;
    for (size_t i = 0; i < len; ++i) packed |= uint64_t(uint8_t(word[i])) << (8 * i);
    uint64_t found = 0;  // 1 after the matching entry, 0 before and without one
    uint64_t at = 0;
    for (uint64_t i = 0; i < BIP39_PACKED_WORDS.size(); ++i) {
        const uint64_t diff = BIP39_PACKED_WORDS[i] ^ packed;
        const uint64_t match = ((diff | (0 - diff)) >> 63) ^ 1;  // 1 exactly when diff is 0
        found |= match;
        at |= (0 - match) & i;
    }
    *index = unsigned(at);
    declassify(&found, sizeof found);  // listed or not decides the answer
    return found != 0 ? 0 : -1;
}

}  // namespace ostrel::internal

extern "C" int nostr_bip39_mnemonic_from_bytes(const unsigned char* entropy, size_t entropy_len,
                                               char* mnemonic) {
    if (entropy == nullptr || mnemonic == nullptr || !is_entropy_length(entropy_len)) return -1;
    unsigned char bits[MAX_BITS_BYTES] = {};
    ostrel::internal::wipe_on_exit wipe_bits(bits);
    std::memcpy(bits, entropy, entropy_len);
    if (checksum_byte(entropy, entropy_len, &bits[entropy_len]) != 0) return -1;
    const size_t words = entropy_len * 8 * 33 / 32 / WORD_BITS;
    char* out = mnemonic;
    for (size_t i = 0; i < words; ++i) {
        if (i > 0) *out++ = ' ';
        const char* word = BIP39_WORDLIST[read_word_index(bits, i)];
        const size_t len = std::strlen(word);
        std::memcpy(out, word, len);
        out += len;
    }
    *out = '\0';
    return 0;
}

// Only the first 1023 characters are read. The words must be listed (case-sensitive), their
// count one of 12, 15, 18, 21, 24, and the checksum they carry must match their entropy.
extern "C" int nostr_bip39_mnemonic_validate(const char* mnemonic) {
    if (mnemonic == nullptr) return -1;
    unsigned indices[MAX_WORDS];
    const long count =
        split_mnemonic(std::string_view(mnemonic, strnlen(mnemonic, VALIDATE_MAX_CHARS)), indices);
    const bool ok =
        count > 0 && is_word_count(size_t(count)) && checksum_matches(indices, size_t(count));
    secure_zero(indices, sizeof indices);
    return ok ? 0 : -1;
}

// The mnemonic and passphrase are taken byte for byte (callers pass NFKD text) and the
// mnemonic is not validated: any text stretches into a seed.
extern "C" int nostr_bip39_mnemonic_to_seed(const char* mnemonic, const char* passphrase,
                                            unsigned char* seed, size_t seed_len) {
    if (seed == nullptr || seed_len != SEED_SIZE || mnemonic == nullptr) return -1;
    const size_t prefix_len = sizeof SALT_PREFIX - 1;
    const size_t pass_len = passphrase != nullptr ? std::strlen(passphrase) : 0;
    const size_t salt_len = prefix_len + pass_len;
    std::unique_ptr<unsigned char[]> salt(new (std::nothrow) unsigned char[salt_len]);
    if (salt == nullptr) return -1;
    std::memcpy(salt.get(), SALT_PREFIX, prefix_len);
    if (pass_len > 0) std::memcpy(salt.get() + prefix_len, passphrase, pass_len);
    const int rc = nostr_pbkdf2_hmac_sha512(reinterpret_cast<const unsigned char*>(mnemonic),
                                            std::strlen(mnemonic), salt.get(), salt_len,
                                            SEED_ITERATIONS, seed, seed_len);
    secure_zero(salt.get(), salt_len);
    return rc == 0 ? 0 : -1;
}
