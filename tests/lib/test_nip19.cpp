// Bech32 (BIP-173 texts, case rules, padding bits, the 5000-character limit) and NIP-19: the
// examples of the NIP, round trips of every entity, and refusal tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nostr_nip19.h"
#include "test_hex.h"

namespace {

// A Bech32 text from 5-bit groups with a checksum of the tests' own, so that texts the library
// would never write (bad padding, over-long, odd TLV) can be built.
std::string bech32_from_groups(const std::string& hrp, std::vector<uint8_t> groups) {
    // The position of a character is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31.
    static constexpr char CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    // The generator constants of the BIP-173 checksum. Number i is mixed in when bit i of the five
    // bits shifted out of the register is set.
    static constexpr uint32_t GEN[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::vector<uint8_t> values;
    // The checksum covers the prefix as the upper three bits of each character, a zero, then the
    // lower five bits: "a" (0x61) becomes 3, 0, 1. An upper-case "A" would give 2, 0, 1, so the
    // letter case of the prefix changes the checksum.
    for (char c : hrp) values.push_back(uint8_t(c) >> 5);
    values.push_back(0);
    for (char c : hrp) values.push_back(uint8_t(c) & 31);
    values.insert(values.end(), groups.begin(), groups.end());
    // Six zero groups hold the place of the checksum while it is computed. Without them the last
    // characters would not be fully worked into it.
    values.insert(values.end(), 6, 0);
    uint32_t chk = 1;
    for (uint8_t v : values) {
        const uint32_t top = chk >> 25;
        // The register is 30 bits wide. Its top five bits are taken out first, the rest moves up
        // to make room for the next group, and the loop below folds the removed bits back in.
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i) chk ^= ((top >> i) & 1) ? GEN[i] : 0;
    }
    // The closing constant 1 is what makes this Bech32. The later Bech32m variant differs only in
    // this constant.
    chk ^= 1;
    // The 30 bits are cut into six groups with the most significant first: i = 0 shifts by 25 and
    // i = 5 by 0. They are appended to groups, which is a copy taken by value, so the caller's
    // vector stays as it was.
    for (int i = 0; i < 6; ++i) groups.push_back(uint8_t((chk >> (5 * (5 - i))) & 31));
    std::string text = hrp + "1";
    for (uint8_t g : groups) text += CHARSET[g];
    return text;
}

// Bytes regrouped into 5-bit groups, the last padded with zero bits.
std::vector<uint8_t> groups_of(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> groups;
    // Older bits run off the top of the accumulator, which does no harm because they were already
    // written out. At most four unwritten bits are carried from one byte to the next.
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        acc = (acc << 8) | b;
        // A byte yields one or two groups, depending on how many bits were waiting.
        for (bits += 8; bits >= 5; bits -= 5) groups.push_back(uint8_t((acc >> (bits - 5)) & 31));
    }
    // For the single byte 0xff the loop writes 31 and leaves three bits, and this line writes 28
    // (11100). For 32 bytes it gives 51 full groups and one more with a single data bit, 52 in
    // all.
    if (bits > 0) groups.push_back(uint8_t((acc << (5 - bits)) & 31));
    return groups;
}

// The prefix and the data are filled in only when rc is 0. After a refusal both are empty.
struct decoded_t {
    int rc;
    std::string hrp;
    std::vector<uint8_t> data;
};

decoded_t bech32_decode(const std::string& text) {
    decoded_t d{};
    char hrp[NOSTR_BECH32_MAX_HRP_LENGTH + 1];
    // Each character carries at most five bits, so a text within the length limit decodes to fewer
    // bytes than this. A refusal seen through this helper is therefore not caused by a small
    // buffer.
    std::vector<uint8_t> data(NOSTR_BECH32_MAX_LENGTH);
    size_t len = 0;
    d.rc = nostr_bech32_decode(text.c_str(), hrp, sizeof hrp, data.data(), data.size(), &len);
    if (d.rc == 0) {
        d.hrp = hrp;
        d.data.assign(data.begin(), data.begin() + long(len));
    }
    return d;
}

// Turns a refusal into an empty string, so a test can compare with "" instead of handling a return
// code.
std::string entity_text(const nostr_nip19_entity_t& e) {
    std::string text(NOSTR_BECH32_MAX_LENGTH + 1, '\0');
    const int n = nostr_nip19_encode_entity(&e, text.data(), text.size());
    // The return value is the length without the NUL. Cutting the string to it removes the unused
    // rest of the buffer.
    text.resize(n > 0 ? size_t(n) : 0);
    return text;
}

// A TLV record for hand-built entities.
std::vector<uint8_t> tlv(uint8_t type, const std::vector<uint8_t>& value) {
    // The length is a single byte, so a value may have at most 255 bytes; 256 would wrap to 0.
    std::vector<uint8_t> r = {type, uint8_t(value.size())};
    r.insert(r.end(), value.begin(), value.end());
    return r;
}
// Lets text such as a relay address be passed as a literal. The record holds its characters
// without a NUL.
std::vector<uint8_t> tlv(uint8_t type, const std::string& value) {
    return tlv(type, std::vector<uint8_t>(value.begin(), value.end()));
}
// Parts are joined as raw bytes, not only whole records. A part such as {1} or {1, 5, 'w', 's'}
// can therefore append a broken record on purpose.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The key of the first npub example and of the nprofile example below, so one constant serves both
// the published texts and the hand-built ones.
const std::vector<uint8_t> KEY_A =
    from_hex("3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d");
const std::vector<uint8_t> KEY_B =
    from_hex("7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e");
const std::vector<uint8_t> KIND_30023 = {0x00, 0x00, 0x75, 0x57};

}  // namespace

// ---- Bech32 ----

TEST(Bech32, DecodesBip173ValidTexts) {
    struct valid_case_t {
        const char* text;
        const char* hrp;
        const char* data;
    };
    // The data column is the payload in hex. It is empty where the text has nothing between the
    // separator and the six checksum characters.
    constexpr valid_case_t CASES[] = {
        {"A12UEL5L", "a", ""},
        {"a12uel5l", "a", ""},
        {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5"
         "tgs",
         "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio", ""},
        {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "abcdef",
         "00443214c74254b635cf84653a56d7c675be77df"},
        {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "split",
         "c5f38b70305f519bf66d85fb6cf03058f3dde463ecd7918f2dc743918f2d"},
        {"?1ezyfcl", "?", ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        const decoded_t d = bech32_decode(c.text);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.hrp, c.hrp);
        EXPECT_EQ(to_hex(d.data), c.data);
        // The encoder writes lower case, so "A12UEL5L" has to come back as "a12uel5l". The decoder
        // also hands out the prefix in lower case, which is why the upper-case row expects "a".
        std::string lower = c.text;
        for (char& ch : lower) ch = char(std::tolower(uint8_t(ch)));
        // The longest text in the table has 90 characters: a prefix of 83, the separator and the
        // checksum.
        char text[200];
        EXPECT_EQ(
            nostr_bech32_encode(d.hrp.c_str(), d.data.data(), d.data.size(), text, sizeof text),
            int(lower.size()));
        EXPECT_EQ(std::string(text), lower);
    }
}

TEST(Bech32, RefusesInvalidTexts) {
    struct invalid_case_t {
        const char* name;
        std::string text;
    };
    // The starting point for the altered texts. It is decoded at the end of the test, so a refusal
    // of an altered text is due to the change and not to the helper.
    const std::string good = bech32_from_groups("npub", groups_of(KEY_A));
    std::string mixed = good;
    mixed[0] = 'N';
    std::string flipped = good;
    // Index 10 lies in the data part, after the five characters of "npub1". The replacement is
    // picked to differ from what stands there, so the text does change.
    flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
    std::vector<uint8_t> dirty_padding = groups_of(KEY_A);
    // The text is given a correct checksum for these altered groups further down, so the padding
    // is the only thing left to refuse.
    dirty_padding.back() |= 1;  // 256 bits in 52 groups: the last 4 bits are padding
    std::vector<uint8_t> extra_group = groups_of({0xff});
    extra_group.push_back(0);  // 15 bits for one byte: 7 bits of padding, more than 4
    // The control bytes stand in literals of their own because a hex escape takes in all hex
    // digits that follow: "\x20" joined with "1nwldj5" in one literal would read the 1 as part of
    // the escape.
    const invalid_case_t CASES[] = {
        {"space in prefix",
         "\x20"
         "1nwldj5"},
        {"DEL in prefix",
         "\x7f"
         "1axkwrx"},
        {"byte 0x80 in prefix",
         "\x80"
         "1eym55h"},
        {"84-character prefix",
         "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569"
         "pvx"},
        {"no separator", "pzry9x0s0muk"},
        {"empty prefix", "1pzry9x0s0muk"},
        {"'b' is no data character", "x1b4n0q5v"},
        {"checksum too short", "li1dgmt3"},
        {"byte 0xff in checksum", "de1lg7wt\xff"},
        {"checksum of the upper-case prefix", "A1G7SGD8"},
        {"empty prefix, digits", "10a06t8"},
        {"empty prefix, short", "1qzzfhee"},
        {"empty", ""},
        {"mixed case", mixed},
        {"one character changed", flipped},
        {"non-zero padding bits", bech32_from_groups("npub", dirty_padding)},
        {"a whole group of padding", bech32_from_groups("npub", extra_group)},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bech32_decode(c.text).rc, -1);
    }
    EXPECT_EQ(bech32_decode(good).rc, 0);
}

// 3120 bytes under a one-character prefix make exactly 5000 characters.
TEST(Bech32, LengthLimitIs5000Characters) {
    // 3120 bytes are 24960 bits, or 4992 groups with no padding. The prefix, the separator and the
    // six checksum characters bring that to 5000.
    const std::vector<uint8_t> data(3120, 0xa5);
    std::vector<char> text(NOSTR_BECH32_MAX_LENGTH + 8);
    ASSERT_EQ(nostr_bech32_encode("x", data.data(), data.size(), text.data(), text.size()), 5000);
    const decoded_t d = bech32_decode(text.data());
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.data, data);
    // One more prefix character makes 5001. The buffer has room for it, so the refusal comes from
    // the limit and not from the capacity.
    EXPECT_EQ(nostr_bech32_encode("xy", data.data(), data.size(), text.data(), text.size()), -1);
    // The capacity has to count the NUL as well: 5000 is one too small and 5001 is just enough.
    EXPECT_EQ(nostr_bech32_encode("x", data.data(), data.size(), text.data(), 5000), -1);
    EXPECT_EQ(nostr_bech32_encode("x", data.data(), data.size(), text.data(), 5001), 5000);
    // The library will not write a text over the limit, so the helper of the tests builds it. Its
    // checksum is correct, which leaves the length as the reason for the refusal.
    const std::string over = bech32_from_groups("xy", groups_of(data));
    ASSERT_EQ(over.size(), 5001u);
    EXPECT_EQ(bech32_decode(over).rc, -1);
}

TEST(Bech32, EncodeRefusesBadArguments) {
    char text[100];
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(nostr_bech32_encode("", data, 4, text, sizeof text), -1);
    // An upper-case prefix is refused, not lowered, and a space is outside the characters a prefix
    // may hold.
    EXPECT_EQ(nostr_bech32_encode("Npub", data, 4, text, sizeof text), -1);
    EXPECT_EQ(nostr_bech32_encode("n pub", data, 4, text, sizeof text), -1);
    EXPECT_EQ(nostr_bech32_encode(nullptr, data, 4, text, sizeof text), -1);
    EXPECT_EQ(nostr_bech32_encode("a", nullptr, 4, text, sizeof text), -1);
    EXPECT_EQ(nostr_bech32_encode("a", data, 4, nullptr, sizeof text), -1);
    // A null data pointer is accepted when the length is 0, in contrast to the length of 4 above.
    // The result is "a1" and six checksum characters, 8 in all.
    EXPECT_EQ(nostr_bech32_encode("a", nullptr, 0, text, sizeof text), 8);
    // "a1" + 7 groups + 6: a capacity of 16 holds it with its NUL, 15 does not.
    EXPECT_EQ(nostr_bech32_encode("a", data, 4, text, 15), -1);
    // Four bytes are 32 bits, so seven groups, the last padded. This successful call also leaves
    // in text the valid string that the two decodes below read.
    EXPECT_EQ(nostr_bech32_encode("a", data, 4, text, 16), 15);
    char hrp[2];
    uint8_t out[2];
    size_t len = 0;
    // The prefix "a" needs one place for the letter and one for its NUL.
    EXPECT_EQ(nostr_bech32_decode(text, hrp, 1, out, sizeof out, &len), -1);  // hrp needs 2
    // Now the prefix fits, so the four decoded bytes against room for two are the cause of the
    // refusal.
    EXPECT_EQ(nostr_bech32_decode(text, hrp, sizeof hrp, out, sizeof out, &len), -1);  // data 4
}

// A refused text may have decoded a key into the caller's buffer before the refusal (no room
// for a 33rd byte, padding bits found at the end): none of those bytes may stay there.
TEST(Bech32, RefusedDecodeLeavesNoDecodedBytes) {
    // The first 32 bytes are the key itself and fill the buffer exactly. Only the 33rd byte has no
    // room, after the whole key has been through the decoder.
    std::vector<uint8_t> long_payload = KEY_A;
    long_payload.push_back(0x01);
    std::vector<uint8_t> bad_padding = groups_of(KEY_A);
    bad_padding.back() |= 1;  // the last group holds one key bit and four padding bits
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a byte more than the buffer", bech32_from_groups("nsec", groups_of(long_payload))},
        {"non-zero padding bits", bech32_from_groups("nsec", bad_padding)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char hrp[NOSTR_BECH32_MAX_HRP_LENGTH + 1];
        // Filled with a value that is not a run of key bytes, so a match found later can only come
        // from the decoder.
        std::vector<uint8_t> data(32, 0xee);
        size_t len = 0;
        ASSERT_EQ(
            nostr_bech32_decode(c.text.c_str(), hrp, sizeof hrp, data.data(), data.size(), &len),
            -1);
        // Looks for each of the 25 runs of eight key bytes at any place in the buffer, so a
        // partial key or one that was moved is found too. Eight bytes are long enough to rule out
        // a chance match.
        for (size_t at = 0; at + 8 <= KEY_A.size(); ++at) {
            EXPECT_EQ(std::search(data.begin(), data.end(), KEY_A.begin() + long(at),
                                  KEY_A.begin() + long(at + 8)),
                      data.end())
                << "key bytes " << at << ".." << at + 8 << " left in the buffer";
        }
    }
}

// ---- npub, nsec, note ----

TEST(Nip19, ExamplesOfTheNip) {
    struct example_t {
        const char* text;
        const char* prefix;
        const char* hex;
    };
    constexpr example_t CASES[] = {
        {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6", "npub",
         "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d"},
        {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", "npub",
         "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e"},
        {"nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5", "nsec",
         "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        // Room for the four-letter prefixes npub, nsec and note with their NUL.
        char prefix[8];
        unsigned char bytes[32];
        ASSERT_EQ(nostr_nip19_decode(c.text, prefix, bytes), 0);
        EXPECT_STREQ(prefix, c.prefix);
        EXPECT_EQ(to_hex(bytes, 32), c.hex);
        char text[64];
        // The prefix has 4 characters, the separator 1, the 32 bytes take 52 and the checksum 6:
        // 63 in all, so the 64-byte buffer is full with its NUL.
        EXPECT_EQ(nostr_nip19_encode(c.prefix, from_hex(c.hex).data(), text, sizeof text), 63);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(Nip19, NoteRoundTripsAndUpperCaseDecodes) {
    char text[64];
    ASSERT_EQ(nostr_nip19_encode("note", KEY_B.data(), text, sizeof text), 63);
    std::string upper = text;
    // A text wholly in upper case is valid Bech32; only a mix of cases is not. The prefix still
    // has to come back in lower case, as the comparison with "note" shows.
    for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
    for (const std::string& t : {std::string(text), upper}) {
        char prefix[8];
        unsigned char bytes[32];
        ASSERT_EQ(nostr_nip19_decode(t.c_str(), prefix, bytes), 0) << t;
        EXPECT_STREQ(prefix, "note");
        EXPECT_EQ(to_hex(bytes, 32), to_hex(KEY_B));
    }
}

TEST(Nip19, RefusesOtherTexts) {
    // Writes a text with a correct checksum through the library, so a refusal in the table is due
    // to its prefix or its length. EXPECT is used because the lambda returns a value.
    auto text_with = [](const char* hrp, const std::vector<uint8_t>& data) {
        std::vector<char> t(200);
        EXPECT_GT(nostr_bech32_encode(hrp, data.data(), data.size(), t.data(), t.size()), 0);
        return std::string(t.data());
    };
    const std::string npub = text_with("npub", KEY_A);
    std::string bad_checksum = npub;
    // The last character belongs to the checksum, so the data stays intact and only the check
    // fails.
    bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
    std::string mixed = npub;
    // The search starts after "npub1" and skips digits, which have no upper case. Changing the
    // first letter found is certain to mix the cases.
    const size_t letter = mixed.find_first_not_of("0123456789", 5);
    mixed[letter] = char(std::toupper(uint8_t(mixed[letter])));
    struct refusal_t {
        const char* name;
        std::string text;
    };
    // The nprofile row is a well-formed entity that nostr_nip19_decode_entity would take. This
    // function handles only bare 32-byte values and must turn it away.
    const refusal_t CASES[] = {
        {"31 bytes", text_with("npub", std::vector<uint8_t>(31, 1))},
        {"33 bytes", text_with("nsec", std::vector<uint8_t>(33, 1))},
        {"unknown prefix", text_with("nkey", KEY_A)},
        {"nprofile prefix", text_with("nprofile", tlv(0, KEY_A))},
        {"bad checksum", bad_checksum},
        {"mixed case", mixed},
        {"hex, not Bech32", to_hex(KEY_A)},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        char prefix[8];
        unsigned char bytes[32];
        EXPECT_EQ(nostr_nip19_decode(c.text.c_str(), prefix, bytes), -1);
    }
    char prefix[8];
    unsigned char bytes[32];
    EXPECT_EQ(nostr_nip19_decode(nullptr, prefix, bytes), -1);
    EXPECT_EQ(nostr_nip19_decode(npub.c_str(), nullptr, bytes), -1);
    EXPECT_EQ(nostr_nip19_decode(npub.c_str(), prefix, nullptr), -1);
}

TEST(Nip19, EncodeRefusesOtherPrefixesAndSmallBuffers) {
    char text[64];
    // The prefix must match one of the accepted names exactly. The longer "npub1" and the
    // upper-case "NPUB" are refused even though they look close.
    EXPECT_EQ(nostr_nip19_encode("nprofile", KEY_A.data(), text, sizeof text), -1);
    EXPECT_EQ(nostr_nip19_encode("npub1", KEY_A.data(), text, sizeof text), -1);
    EXPECT_EQ(nostr_nip19_encode("NPUB", KEY_A.data(), text, sizeof text), -1);
    EXPECT_EQ(nostr_nip19_encode(nullptr, KEY_A.data(), text, sizeof text), -1);
    EXPECT_EQ(nostr_nip19_encode("npub", nullptr, text, sizeof text), -1);
    EXPECT_EQ(nostr_nip19_encode("npub", KEY_A.data(), nullptr, sizeof text), -1);
    // The text has 63 characters, so a capacity of 63 leaves no room for the NUL and 64 is the
    // smallest that works.
    EXPECT_EQ(nostr_nip19_encode("npub", KEY_A.data(), text, 63), -1);
    EXPECT_EQ(nostr_nip19_encode("npub", KEY_A.data(), text, 64), 63);
}

// ---- nprofile, nevent, naddr ----

TEST(Nip19Entity, ProfileExampleOfTheNip) {
    const char* text =
        "nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz"
        "4"
        "mhxue69uhkg6nzv9ejuumpv34kytnrdaksjlyr9p";
    nostr_nip19_entity_t e;
    ASSERT_EQ(nostr_nip19_decode_entity(text, &e), 0);
    EXPECT_EQ(e.type, NOSTR_NIP19_NPROFILE);
    EXPECT_EQ(to_hex(e.special, 32), to_hex(KEY_A));
    // Stops the test if the count is wrong, so the two relay entries below are read only when they
    // were filled in.
    ASSERT_EQ(e.relay_count, 2u);
    EXPECT_STREQ(e.relays[0], "wss://r.x.com");
    EXPECT_STREQ(e.relays[1], "wss://djbas.sadkb.com");
    // Encoding the decoded record must give the published text exactly, which also fixes the order
    // in which the records are written: first the key, then the relays in their order.
    EXPECT_EQ(entity_text(e), text);
}

TEST(Nip19Entity, RoundTrips) {
    struct round_trip_t {
        const char* name;
        nostr_nip19_kind_t type;
        int has_author, has_kind;
        uint32_t kind;
        const char* identifier;
        size_t relays;
    };
    constexpr round_trip_t CASES[] = {
        {"nprofile without relays", NOSTR_NIP19_NPROFILE, 0, 0, 0, "", 0},
        {"nevent, id only", NOSTR_NIP19_NEVENT, 0, 0, 0, "", 0},
        {"nevent with author, kind and relays", NOSTR_NIP19_NEVENT, 1, 1, 1, "", 3},
        {"nevent with kind 2^32-1", NOSTR_NIP19_NEVENT, 0, 1, 0xffffffffu, "", 1},
        {"naddr, empty identifier", NOSTR_NIP19_NADDR, 1, 1, 10002, "", 0},
        {"naddr with relays", NOSTR_NIP19_NADDR, 1, 1, 30023, "my-article", NOSTR_NIP19_MAX_RELAYS},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The whole record is zeroed because the comparison at the end covers all its bytes, with
        // unused relay slots, string tails and padding.
        nostr_nip19_entity_t e{};
        e.type = c.type;
        std::memcpy(e.special, KEY_A.data(), 32);
        // The author is set only together with its flag. A stray value without the flag would not
        // be encoded and would make the final comparison fail.
        if (c.has_author) std::memcpy(e.author, KEY_B.data(), 32);
        e.has_author = c.has_author;
        e.has_kind = c.has_kind;
        e.kind = c.kind;
        std::strcpy(e.identifier, c.identifier);
        e.relay_count = c.relays;
        for (size_t i = 0; i < c.relays; ++i) {
            std::snprintf(e.relays[i], sizeof e.relays[i], "wss://relay%zu.example.com", i);
        }
        const std::string text = entity_text(e);
        ASSERT_FALSE(text.empty());
        // Left unset on purpose: the decoder has to fill the complete record, including the parts
        // the text says nothing about, for the comparison to hold.
        nostr_nip19_entity_t back;
        ASSERT_EQ(nostr_nip19_decode_entity(text.c_str(), &back), 0);
        // Has to come after the encoding. It shows that the special field given for an naddr is
        // ignored, since the decoded record holds zeros there.
        if (c.type == NOSTR_NIP19_NADDR) std::memset(e.special, 0, 32);  // naddr has no key
        EXPECT_EQ(std::memcmp(&back, &e, sizeof e), 0);
    }
}

TEST(Nip19Entity, LongestStringsFitAndLongerAreRefused) {
    nostr_nip19_entity_t e{};
    e.type = NOSTR_NIP19_NADDR;
    e.has_author = e.has_kind = 1;
    // A record length is one byte, so 255 is the longest string. Byte 255 of the field stays zero
    // from the initialisation and ends it.
    std::memset(e.identifier, 'i', 255);
    e.relay_count = 1;
    std::memset(e.relays[0], 'r', 255);
    const std::string text = entity_text(e);
    nostr_nip19_entity_t back;
    ASSERT_EQ(nostr_nip19_decode_entity(text.c_str(), &back), 0);
    EXPECT_EQ(std::strlen(back.identifier), 255u);
    EXPECT_EQ(std::strlen(back.relays[0]), 255u);
    e.relays[0][255] = 'r';  // no NUL in the field: 256 bytes would not fit a record
    EXPECT_EQ(entity_text(e), "");
}

// The record is changed step by step, and each check relies on the state the earlier lines left.
// Before a new fault is added the previous one is undone, so there is one reason for each refusal.
TEST(Nip19Entity, EncodeRefusals) {
    nostr_nip19_entity_t e{};
    e.type = NOSTR_NIP19_NADDR;
    e.has_author = 1;
    EXPECT_EQ(entity_text(e), "") << "naddr without kind";
    e.has_kind = 1;
    e.has_author = 0;
    EXPECT_EQ(entity_text(e), "") << "naddr without author";
    e.has_author = 1;
    // Confirms that the record is valid once both the author and the kind are present, so the
    // refusals before it are due to the missing part.
    EXPECT_NE(entity_text(e), "");
    e.relay_count = NOSTR_NIP19_MAX_RELAYS + 1;
    EXPECT_EQ(entity_text(e), "") << "too many relays";
    e.relay_count = 0;
    e.type = 9;
    EXPECT_EQ(entity_text(e), "") << "unknown type";
    // The author and kind flags are still set from above, yet the length below leaves room for the
    // key record only. For an nprofile they are ignored.
    e.type = NOSTR_NIP19_NPROFILE;
    char text[80];
    // "nprofile1", 55 groups for 34 bytes, 6 checksum characters: 70 and a NUL.
    EXPECT_EQ(nostr_nip19_encode_entity(&e, text, 71), 70);
    EXPECT_EQ(nostr_nip19_encode_entity(&e, text, 70), -1);
    EXPECT_EQ(nostr_nip19_encode_entity(nullptr, text, sizeof text), -1);
    EXPECT_EQ(nostr_nip19_encode_entity(&e, nullptr, sizeof text), -1);
}

// Hand-built record lists: what is skipped, what counts, and what is refused.
TEST(Nip19Entity, DecodeTable) {
    // One byte too short for a key. It makes a record that must be refused where it counts, and
    // shows that it is not even looked at where the record is skipped.
    const std::vector<uint8_t> key31(KEY_A.begin(), KEY_A.end() - 1);
    std::vector<uint8_t> many_relays = tlv(0, KEY_A);
    // Three relays more than a record can hold. They must be dropped without failing the decode,
    // and the count must stop at the limit.
    for (int i = 0; i < NOSTR_NIP19_MAX_RELAYS + 3; ++i) {
        many_relays = concat({many_relays, tlv(1, "wss://r" + std::to_string(i))});
    }
    struct decode_case_t {
        const char* name;
        const char* hrp;
        std::vector<uint8_t> data;
        int rc;
        // Compared only for rows that decode; refused rows carry 0 here without its being checked.
        size_t relays;
    };
    // Whether a faulty record matters depends on the entity: a 31-byte author is skipped in an
    // nprofile but refuses an nevent. The same holds for the special record, where the first one
    // counts and a bad second one is passed over.
    const decode_case_t CASES[] = {
        {"nprofile", "nprofile", tlv(0, KEY_A), 0, 0},
        {"unknown types are skipped", "nprofile",
         concat({tlv(7, "x"), tlv(0, KEY_A), tlv(200, std::vector<uint8_t>(255, 1))}), 0, 0},
        {"author and kind in an nprofile are skipped", "nprofile",
         concat({tlv(0, KEY_A), tlv(2, key31), tlv(3, "k")}), 0, 0},
        {"relays past the limit are skipped", "nprofile", many_relays, 0, NOSTR_NIP19_MAX_RELAYS},
        {"a second special is skipped", "nevent", concat({tlv(0, KEY_A), tlv(0, key31)}), 0, 0},
        {"empty record list", "nprofile", {}, -1, 0},
        {"missing pubkey", "nprofile", tlv(1, "wss://r.x.com"), -1, 0},
        {"missing event id", "nevent", concat({tlv(2, KEY_B), tlv(3, KIND_30023)}), -1, 0},
        {"31-byte pubkey", "nprofile", tlv(0, key31), -1, 0},
        {"33-byte event id", "nevent", tlv(0, concat({KEY_A, {0}})), -1, 0},
        {"31-byte author", "nevent", concat({tlv(0, KEY_A), tlv(2, key31)}), -1, 0},
        {"3-byte kind", "nevent", concat({tlv(0, KEY_A), tlv(3, std::vector<uint8_t>{0, 1, 2})}),
         -1, 0},
        {"5-byte kind", "naddr",
         concat({tlv(0, "d"), tlv(2, KEY_B), tlv(3, std::vector<uint8_t>{0, 0, 0, 1, 2})}), -1, 0},
        {"naddr", "naddr", concat({tlv(0, "d"), tlv(2, KEY_B), tlv(3, KIND_30023)}), 0, 0},
        {"naddr without identifier", "naddr", concat({tlv(2, KEY_B), tlv(3, KIND_30023)}), -1, 0},
        {"naddr without author", "naddr", concat({tlv(0, "d"), tlv(3, KIND_30023)}), -1, 0},
        {"naddr without kind", "naddr", concat({tlv(0, "d"), tlv(2, KEY_B)}), -1, 0},
        {"NUL in identifier", "naddr",
         concat({tlv(0, std::vector<uint8_t>{'a', 0, 'b'}), tlv(2, KEY_B), tlv(3, KIND_30023)}), -1,
         0},
        {"NUL in relay", "nprofile", concat({tlv(0, KEY_A), tlv(1, std::vector<uint8_t>{'w', 0})}),
         -1, 0},
        {"type byte alone at the end", "nprofile", concat({tlv(0, KEY_A), {1}}), -1, 0},
        {"length past the end", "nprofile", concat({tlv(0, KEY_A), {1, 5, 'w', 's'}}), -1, 0},
        {"truncated pubkey", "nprofile", std::vector<uint8_t>{0, 32, 1, 2, 3}, -1, 0},
        {"npub prefix", "npub", tlv(0, KEY_A), -1, 0},
        {"nrelay prefix", "nrelay", tlv(0, "wss://r.x.com"), -1, 0},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<char> text(NOSTR_BECH32_MAX_LENGTH + 1);
        // The records are wrapped by the library's own encoder, so the Bech32 layer is valid and a
        // refusal comes from the prefix or the records.
        ASSERT_GT(
            nostr_bech32_encode(c.hrp, c.data.data(), c.data.size(), text.data(), text.size()), 0);
        nostr_nip19_entity_t e;
        // The record is filled with a pattern first, so a type of 0 after a refusal must have been
        // written by the decoder and cannot be left over from before.
        std::memset(&e, 0x5a, sizeof e);
        EXPECT_EQ(nostr_nip19_decode_entity(text.data(), &e), c.rc);
        if (c.rc == 0) {
            // The decoded relay count also proves that skipped records of other types are not
            // counted as relays.
            EXPECT_EQ(e.relay_count, c.relays);
        } else {
            EXPECT_EQ(e.type, 0) << "a refused record is left all zero";
        }
    }
    nostr_nip19_entity_t e;
    EXPECT_EQ(nostr_nip19_decode_entity(nullptr, &e), -1);
    EXPECT_EQ(nostr_nip19_decode_entity("nprofile1", nullptr), -1);
}
