// BIP-39 validation: any text is accepted or refused without a fault; an accepted text is 12 to
// 24 listed words whose checksum holds, so that the entropy they carry writes the same words
// back; and every mnemonic made from entropy validates.
// Input: the text to validate (up to its first NUL); also byte 0 picks an entropy length and
// the bytes after it are the entropy.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "utils.h"

namespace {

constexpr size_t VALIDATED_CHARS = 1023;  // the validator reads no further
constexpr size_t MNEMONIC_CAPACITY = 24 * 8 + 23 + 1;

int word_index(const std::string& word) {
    for (int i = 0; i < 2048; ++i) {
        if (word == BIP39_WORDLIST[i]) return i;
    }
    return -1;
}

// The words split at runs of spaces and the entropy bytes they carry (the checksum dropped).
std::vector<unsigned char> entropy_of(const std::vector<std::string>& words) {
    std::vector<unsigned char> bits((words.size() * 11 + 7) / 8, 0);
    for (size_t w = 0; w < words.size(); ++w) {
        const int index = word_index(words[w]);
        FUZZ_CHECK(index >= 0);
        for (size_t b = 0; b < 11; ++b) {
            const size_t bit = w * 11 + b;
            if ((index >> (10 - b)) & 1) bits[bit / 8] |= uint8_t(0x80u >> (bit % 8));
        }
    }
    bits.resize(words.size() * 11 * 32 / 33 / 8);
    return bits;
}

void check_accepted(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ' ');) {
        if (!word.empty()) words.push_back(word);
    }
    const size_t n = words.size();
    FUZZ_CHECK(n == 12 || n == 15 || n == 18 || n == 21 || n == 24);
    const std::vector<unsigned char> entropy = entropy_of(words);
    char again[MNEMONIC_CAPACITY];
    FUZZ_CHECK(nostr_bip39_mnemonic_from_bytes(entropy.data(), entropy.size(), again) == 0);
    std::string joined;
    for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
    FUZZ_CHECK(joined == again);
}

void check_generated(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const size_t len = 16 + 4 * (data[0] % 5);
    if (size - 1 < len) return;
    char mnemonic[MNEMONIC_CAPACITY];
    FUZZ_CHECK(nostr_bip39_mnemonic_from_bytes(data + 1, len, mnemonic) == 0);
    FUZZ_CHECK(std::strlen(mnemonic) < MNEMONIC_CAPACITY);
    FUZZ_CHECK(nostr_bip39_mnemonic_validate(mnemonic) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text(raw.c_str());
    if (nostr_bip39_mnemonic_validate(text.c_str()) == 0) {
        check_accepted(text.substr(0, VALIDATED_CHARS));
    }
    check_generated(data, size);
    return 0;
}
