// BIP-39: the word list, the published English vectors in both directions, validation
// (separators, case, counts, the 1023-character bound, the checksum) and seed stretching,
// with OpenSSL's PBKDF2 and SHA-256 as independent references.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../lib/internal/codec_internal.h"
#include "test_hex.h"
#include "utils.h"
#include "vector_file.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t MNEMONIC_CAPACITY = 24 * 8 + 23 + 1;
const std::string ABANDON_ABOUT =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";

std::string mnemonic_of(const bytes& entropy) {
    char out[MNEMONIC_CAPACITY];
    EXPECT_EQ(nostr_bip39_mnemonic_from_bytes(entropy.data(), entropy.size(), out), 0);
    return out;
}

std::vector<std::string> split_words(const std::string& mnemonic) {
    std::vector<std::string> words;
    std::istringstream in(mnemonic);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

TEST(Bip39Wordlist, IsTheEnglishList) {
    // SHA-256 of the published english.txt: the words, each followed by a line feed.
    std::string text;
    for (const char* word : BIP39_WORDLIST) text += std::string(word) + "\n";
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    EXPECT_EQ(to_hex(digest, 32),
              "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    EXPECT_STREQ(BIP39_WORDLIST[0], "abandon");
    EXPECT_STREQ(BIP39_WORDLIST[2047], "zoo");
}

// The masked lookup folds each entry's match into the index: every word must come back at
// its own position (a fault in the fold would give a neighbour, 0 or an OR of indices).
TEST(Bip39WordIndex, EveryWordAtItsPosition) {
    for (int i = 0; i < 2048; ++i) {
        const char* word = BIP39_WORDLIST[i];
        unsigned index = 9999;
        ASSERT_EQ(ostrel::internal::bip39_word_index(word, std::strlen(word), &index), 0) << word;
        ASSERT_EQ(index, unsigned(i)) << word;
    }
}

struct word_case_t {
    const char* name;
    const char* text;
    size_t len;
};

constexpr word_case_t NOT_WORDS[] = {
    {"empty", "", 0},
    {"prefix of a word", "aban", 4},
    {"word with one more letter", "abandons", 8},
    {"nine letters", "abandonab", 9},
    {"upper case", "Abandon", 7},
    {"two letters", "ab", 2},
    {"trailing space", "zoo ", 4},
    {"between two words", "abandom", 7},
};

TEST(Bip39WordIndex, NonWordsAreAbsent) {
    for (const auto& c : NOT_WORDS) {
        SCOPED_TRACE(c.name);
        unsigned index = 9999;
        EXPECT_EQ(ostrel::internal::bip39_word_index(c.text, c.len, &index), -1);
        EXPECT_EQ(index, 0u);
    }
}

TEST(Bip39, PublishedEnglishVectorsBothWays) {
    const auto rows = read_vector_rows("bip39_english.csv");
    ASSERT_EQ(rows.size(), 24u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(mnemonic_of(from_hex(row[0])), row[1]);
        EXPECT_EQ(nostr_bip39_mnemonic_validate(row[1].c_str()), 0);
        unsigned char seed[64];
        ASSERT_EQ(nostr_bip39_mnemonic_to_seed(row[1].c_str(), "TREZOR", seed, sizeof seed), 0);
        EXPECT_EQ(to_hex(seed, 64), row[2]);
    }
}

TEST(Bip39FromBytes, RefusesBadLengthsAndNulls) {
    const bytes entropy(40, 0x11);
    char out[MNEMONIC_CAPACITY];
    for (size_t len : {0u, 1u, 15u, 17u, 31u, 33u, 40u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(nostr_bip39_mnemonic_from_bytes(entropy.data(), len, out), -1);
    }
    EXPECT_EQ(nostr_bip39_mnemonic_from_bytes(nullptr, 16, out), -1);
    EXPECT_EQ(nostr_bip39_mnemonic_from_bytes(entropy.data(), 16, nullptr), -1);
}

// Whatever from_bytes writes validates, has 3*len/4 words and fits the documented capacity.
TEST(Bip39FromBytes, EveryLengthRoundTripsThroughValidate) {
    std::mt19937_64 rng(39);
    for (size_t len : {16u, 20u, 24u, 28u, 32u}) {
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(std::to_string(len) + " bytes, draw " + std::to_string(i));
            bytes entropy(len);
            for (auto& b : entropy) b = uint8_t(rng());
            const std::string m = mnemonic_of(entropy);
            EXPECT_EQ(split_words(m).size(), len * 3 / 4);
            EXPECT_LT(m.size(), MNEMONIC_CAPACITY);
            EXPECT_EQ(nostr_bip39_mnemonic_validate(m.c_str()), 0);
        }
    }
}

struct validate_case_t {
    const char* name;
    std::string text;
    int rc;
};

std::vector<validate_case_t> validate_cases() {
    auto words = split_words(ABANDON_ABOUT);
    const std::string twelve = ABANDON_ABOUT;
    std::string doubled = twelve;
    doubled.replace(doubled.find(' '), 1, "  ");
    std::string tabbed = twelve;
    tabbed.replace(tabbed.find(' '), 1, "\t");
    std::string capital = twelve;
    capital[0] = 'A';
    auto eleven = words;
    eleven.pop_back();
    auto thirteen = words;
    thirteen.push_back("abandon");
    const std::string fifteen_zero_bytes = mnemonic_of(bytes(20, 0));
    return {
        {"twelve words", twelve, 0},
        {"two spaces between words", doubled, 0},
        {"leading and trailing spaces", "   " + twelve + "  ", 0},
        {"fifteen words", fifteen_zero_bytes, 0},
        {"empty", "", -1},
        {"spaces only", "      ", -1},
        {"eleven words", join_words(eleven), -1},
        {"thirteen words", join_words(thirteen), -1},
        {"twenty-five words", join_words(std::vector<std::string>(25, "abandon")), -1},
        {"capital letter", capital, -1},
        {"tab separator", tabbed, -1},
        {"trailing line feed", twelve + "\n", -1},
        {"unlisted word", twelve.substr(0, twelve.size() - 5) + "abou", -1},
        {"word with a suffix", twelve + "s", -1},
        {"twelve listed words, wrong checksum", join_words(std::vector<std::string>(12, "abandon")),
         -1},
    };
}

TEST(Bip39Validate, Cases) {
    EXPECT_EQ(nostr_bip39_mnemonic_validate(nullptr), -1);
    for (const auto& c : validate_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nostr_bip39_mnemonic_validate(c.text.c_str()), c.rc);
    }
}

// Only the first 1023 characters count: what follows is ignored, and a word cut at the
// bound is judged as cut.
TEST(Bip39Validate, ReadsOnlyTheFirst1023Characters) {
    const std::string m = ABANDON_ABOUT;
    const std::string padded_to_bound = m + std::string(1023 - m.size(), ' ');
    EXPECT_EQ(nostr_bip39_mnemonic_validate((padded_to_bound + "zzzz junk").c_str()), 0);
    // "about" ending exactly at character 1023 is whole; one more space in front cuts it.
    const std::string front = std::string(1023 - m.size(), ' ');
    EXPECT_EQ(nostr_bip39_mnemonic_validate((front + m).c_str()), 0);
    EXPECT_EQ(nostr_bip39_mnemonic_validate((" " + front + m).c_str()), -1);
}

// Regression: a mnemonic with one wrong word passed validation and led to another wallet.
// Replacing the last word of a 12-word mnemonic by each listed word must pass exactly for
// the words whose 4 checksum bits match, here checked against OpenSSL's SHA-256.
TEST(Bip39Validate, RejectsOneWrongWordByChecksum) {
    const std::string original = mnemonic_of(from_hex("9e885d952ad362caeb4efe34a8e91bd2"));
    auto words = split_words(original);
    const bytes entropy_head = from_hex("9e885d952ad362caeb4efe34a8e91bd2");
    int accepted = 0;
    for (int index = 0; index < 2048; ++index) {
        words.back() = BIP39_WORDLIST[index];
        // The last word holds the final 7 entropy bits and the 4 checksum bits.
        bytes entropy = entropy_head;
        entropy[15] = uint8_t((entropy[15] & 0x80) | (index >> 4));
        unsigned char digest[32];
        SHA256(entropy.data(), entropy.size(), digest);
        const bool checksum_ok = (digest[0] >> 4) == (index & 0x0f);
        const int rc = nostr_bip39_mnemonic_validate(join_words(words).c_str());
        ASSERT_EQ(rc, checksum_ok ? 0 : -1) << "last word " << BIP39_WORDLIST[index];
        accepted += rc == 0;
    }
    EXPECT_EQ(accepted, 128);
    // A wrong word in the middle is caught too.
    words = split_words(original);
    words[5] = words[5] == "abandon" ? "ability" : "abandon";
    EXPECT_EQ(nostr_bip39_mnemonic_validate(join_words(words).c_str()), -1);
}

TEST(Bip39Validate, LeavesTheTextUnchanged) {
    char text[] =
        "  abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon abandon about  ";
    const std::string before = text;
    EXPECT_EQ(nostr_bip39_mnemonic_validate(text), 0);
    EXPECT_EQ(before, text);
}

TEST(Bip39ToSeed, RefusesBadArguments) {
    unsigned char seed[128];
    EXPECT_EQ(nostr_bip39_mnemonic_to_seed(nullptr, "", seed, 64), -1);
    EXPECT_EQ(nostr_bip39_mnemonic_to_seed(ABANDON_ABOUT.c_str(), "", nullptr, 64), -1);
    for (size_t len : {0u, 32u, 63u, 65u, 128u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(nostr_bip39_mnemonic_to_seed(ABANDON_ABOUT.c_str(), "", seed, len), -1);
    }
}

TEST(Bip39ToSeed, NullPassphraseIsEmptyPassphrase) {
    unsigned char a[64], b[64];
    ASSERT_EQ(nostr_bip39_mnemonic_to_seed(ABANDON_ABOUT.c_str(), nullptr, a, 64), 0);
    ASSERT_EQ(nostr_bip39_mnemonic_to_seed(ABANDON_ABOUT.c_str(), "", b, 64), 0);
    EXPECT_EQ(to_hex(a, 64), to_hex(b, 64));
}

// The seed is PBKDF2-HMAC-SHA512(mnemonic, "mnemonic" + passphrase, 2048) byte for byte,
// also for text that is no valid mnemonic and for non-ASCII passphrases.
TEST(Bip39ToSeed, AgreesWithOpenSslPbkdf2) {
    const std::string long_passphrase(300, 'q');
    const struct {
        const char* mnemonic;
        const char* passphrase;
    } cases[] = {
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon about",
         "TREZOR"},
        {"not a mnemonic at all", ""},
        {"", "only a passphrase"},
        {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong", "p\xc3\xa4ssphr\xc3\xa4se"},
        {"x", long_passphrase.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mnemonic);
        const std::string salt = std::string("mnemonic") + c.passphrase;
        unsigned char expected[64], seed[64];
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.mnemonic, int(std::strlen(c.mnemonic)),
                                    reinterpret_cast<const unsigned char*>(salt.data()),
                                    int(salt.size()), 2048, EVP_sha512(), 64, expected),
                  1);
        ASSERT_EQ(nostr_bip39_mnemonic_to_seed(c.mnemonic, c.passphrase, seed, 64), 0);
        EXPECT_EQ(to_hex(seed, 64), to_hex(expected, 64));
    }
}

}  // namespace
