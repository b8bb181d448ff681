// MACs and key derivation: HMAC-SHA256/512 (RFC 4231), HKDF-SHA256 (RFC 5869) and
// PBKDF2-HMAC-SHA512 (RFC 8018), with their argument rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_hex.h"
#include "utils.h"

namespace {

// One byte for each character and no terminating NUL, so the length passed on is that of the text
// itself.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> fill(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }
// Counts upward from the first value and wraps after 0xff: counting(80, 0xb0) ends exactly at
// 0xff, while counting(300, 3) reaches 0 at index 253 and goes on.
std::vector<uint8_t> counting(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// ---- HMAC, RFC 4231 test cases 1 to 7 (case 5 is truncated to 128 bits) ----

struct HmacCase {
    int number;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    // The length of the expected hex also sets how much of the MAC is compared. Case 5 has 32
    // digits, so only the first 16 bytes are checked.
    const char* sha256;
    const char* sha512;
};

const std::vector<HmacCase>& rfc4231() {
    // Built once, on the first call, and kept until the program ends, so both HMAC tests can hold
    // references into it.
    static const std::vector<HmacCase> cases = {
        {1, fill(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {2, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {3, fill(20, 0xaa), fill(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
         "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {4, counting(25, 0x01), fill(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
         "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {5, fill(20, 0x0c), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
         "415fad6271580a531d4179bc891d87a6"},
        {6, fill(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {7, fill(131, 0xaa),
         bytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
         "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    return cases;
}

TEST(Hmac, Rfc4231Sha256) {
    for (const auto& c : rfc4231()) {
        unsigned char mac[32];
        ASSERT_EQ(nostr_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac),
                  0);
        // A std::string makes the comparison one of text and not of pointers, and gives the digit
        // count: 64 digits compare all 32 bytes, the 32 digits of case 5 compare 16.
        const std::string expected = c.sha256;
        EXPECT_EQ(to_hex(mac, expected.size() / 2), expected) << "case " << c.number;
    }
}

TEST(Hmac, Rfc4231Sha512) {
    for (const auto& c : rfc4231()) {
        unsigned char mac[64];
        ASSERT_EQ(nostr_hmac_sha512(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac),
                  0);
        // The two adjacent literals join into 128 digits for a full 64-byte MAC. Case 5 again has
        // 32 digits and compares only the first 16 bytes.
        const std::string expected = c.sha512;
        EXPECT_EQ(to_hex(mac, expected.size() / 2), expected) << "case " << c.number;
    }
}

// A key of exactly the block size is used unchanged; one byte more and it is hashed first.
TEST(Hmac, KeyOfBlockSizeUnchangedOneMoreHashed) {
    const auto data = bytes("message");
    // The block sizes are 64 bytes for SHA-256 and 128 for SHA-512. The block size also picks the
    // function under test, and L is the digest length that goes with it.
    for (size_t block : {size_t(64), size_t(128)}) {
        const bool is256 = block == 64;
        const size_t L = is256 ? 32 : 64;
        auto mac = [&](const std::vector<uint8_t>& key, unsigned char* out) {
            return is256 ? nostr_hmac_sha256(key.data(), key.size(), data.data(), data.size(), out)
                         : nostr_hmac_sha512(key.data(), key.size(), data.data(), data.size(), out);
        };
        auto hash = [&](const std::vector<uint8_t>& in) {
            std::vector<uint8_t> d(L);
            is256 ? nostr_sha256(in.data(), in.size(), d.data())
                  : nostr_sha512(in.data(), in.size(), d.data());
            return d;
        };
        const auto exact = counting(block, 1);
        const auto longer = counting(block + 1, 1);
        unsigned char a[64], b[64];
        // Exactly B bytes: not the MAC under the key's digest.
        ASSERT_EQ(mac(exact, a), 0);
        // An implementation that hashes keys from B bytes on, instead of from B + 1, would make
        // these two MACs equal and fail the check below.
        ASSERT_EQ(mac(hash(exact), b), 0);
        EXPECT_NE(to_hex(a, L), to_hex(b, L)) << block;
        // B + 1 bytes: the same as the MAC under the key's digest.
        ASSERT_EQ(mac(longer, a), 0);
        // For SHA-256 the key is the 65 bytes 1 to 65. HMAC replaces it by its 32-byte digest, so
        // passing that digest directly must give the same MAC.
        ASSERT_EQ(mac(hash(longer), b), 0);
        EXPECT_EQ(to_hex(a, L), to_hex(b, L)) << block;
        // Zero padding: a short key equals the key padded with zeros to B bytes.
        auto padded = counting(10, 1);
        ASSERT_EQ(mac(padded, a), 0);
        // Grows the same key from 10 bytes to 64 or 128 with zeros. The MAC of the short form has
        // to be taken before this step, because the key is changed in place.
        padded.resize(block, 0);
        ASSERT_EQ(mac(padded, b), 0);
        EXPECT_EQ(to_hex(a, L), to_hex(b, L)) << block;
    }
}

TEST(Hmac, NullArgumentsEvenWithLengthZero) {
    const unsigned char x = 0;
    unsigned char mac[64];
    // Both functions have the same signature, so one loop can cover them. The 64-byte buffer is
    // large enough for either.
    for (auto fn : {nostr_hmac_sha256, nostr_hmac_sha512}) {
        // A valid pointer with length 0 stands in for the other arguments, so only the null one
        // can cause the refusal.
        EXPECT_EQ(fn(nullptr, 0, &x, 0, mac), -1);
        EXPECT_EQ(fn(&x, 0, nullptr, 0, mac), -1);
        EXPECT_EQ(fn(&x, 0, &x, 0, nullptr), -1);
        EXPECT_EQ(fn(&x, 0, &x, 0, mac), 0);  // empty key and data are fine
    }
}

// ---- HKDF, RFC 5869 test cases 1 to 3 (SHA-256) ----

struct HkdfCase {
    int number;
    // The rows below list the input key first and then the salt, as declared here, while
    // nostr_hkdf_extract and nostr_hkdf take the salt first.
    std::vector<uint8_t> ikm, salt, info;
    // The pseudorandom key that extract must produce: 32 bytes in hex, which expand then takes as
    // its key.
    const char* prk;
    const char* okm;
};

// Case 2 asks for 82 bytes, which takes two full 32-byte blocks and 18 bytes of a third. Case 3
// has an empty salt and empty info. OutputLengthLimits and NullInfoWithLengthCountsAsEmpty also
// borrow the key of case 1.
const std::vector<HkdfCase>& rfc5869() {
    static const std::vector<HkdfCase> cases = {
        {1, fill(22, 0x0b), counting(13, 0x00), counting(10, 0xf0),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {2, counting(80, 0x00), counting(80, 0x60), counting(80, 0xb0),
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {3,
         fill(22, 0x0b),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    return cases;
}

TEST(Hkdf, Rfc5869Cases) {
    for (const auto& c : rfc5869()) {
        // The expected text fixes the output length to ask for: 84 digits in case 1 mean 42 bytes.
        const std::vector<uint8_t> okm_expected = from_hex(c.okm);
        unsigned char prk[32];
        ASSERT_EQ(nostr_hkdf_extract(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), prk),
                  0);
        EXPECT_EQ(to_hex(prk, 32), c.prk) << "case " << c.number;

        std::vector<uint8_t> okm(okm_expected.size());
        // Expand is given the key that extract has just produced, so the two steps are checked as
        // a chain as well as one by one.
        ASSERT_EQ(nostr_hkdf_expand(prk, 32, c.info.data(), c.info.size(), okm.data(), okm.size()),
                  0);
        EXPECT_EQ(to_hex(okm), c.okm) << "case " << c.number;

        // The buffer already holds the right answer from expand. Clearing it makes sure that the
        // next comparison sees what nostr_hkdf itself wrote.
        std::fill(okm.begin(), okm.end(), 0);
        ASSERT_EQ(nostr_hkdf(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(),
                             c.info.data(), c.info.size(), okm.data(), okm.size()),
                  0);
        EXPECT_EQ(to_hex(okm), c.okm) << "case " << c.number;
    }
}

// The salt is the HMAC key, and HMAC pads a short key with zeros to the block size. A null salt, a
// salt of length 0 and 32 zero bytes therefore all lead to the same padded key.
TEST(Hkdf, AbsentSaltIs32ZeroBytes) {
    const auto ikm = fill(22, 0x0b);
    const std::vector<uint8_t> zeros(32, 0);
    unsigned char a[32], b[32], c[32];
    ASSERT_EQ(nostr_hkdf_extract(nullptr, 0, ikm.data(), ikm.size(), a), 0);
    // A valid pointer with length 0: the length alone makes the salt absent, and the bytes behind
    // the pointer do not count.
    ASSERT_EQ(nostr_hkdf_extract(zeros.data(), 0, ikm.data(), ikm.size(), b), 0);
    ASSERT_EQ(nostr_hkdf_extract(zeros.data(), 32, ikm.data(), ikm.size(), c), 0);
    EXPECT_EQ(to_hex(a, 32), to_hex(c, 32));
    EXPECT_EQ(to_hex(b, 32), to_hex(c, 32));
    // A null salt with a positive length also counts as absent.
    ASSERT_EQ(nostr_hkdf_extract(nullptr, 5, ikm.data(), ikm.size(), a), 0);
    EXPECT_EQ(to_hex(a, 32), to_hex(c, 32));
}

TEST(Hkdf, OutputLengthLimits) {
    const auto prk = from_hex(rfc5869()[0].prk);
    // The block counter of HKDF is a single byte, so at most 255 blocks of 32 bytes, or 8160
    // bytes, can be produced. The buffer has one byte more so that the refused length still fits
    // in it.
    std::vector<uint8_t> okm(8161);
    EXPECT_EQ(nostr_hkdf_expand(prk.data(), 32, nullptr, 0, okm.data(), 8160), 0);
    EXPECT_EQ(nostr_hkdf_expand(prk.data(), 32, nullptr, 0, okm.data(), 8161), -1);
    // An empty output is refused as well, so the accepted lengths are 1 to 8160.
    EXPECT_EQ(nostr_hkdf_expand(prk.data(), 32, nullptr, 0, okm.data(), 0), -1);
    const auto ikm = fill(22, 0x0b);
    // The one-call form has to keep the same upper limit as expand.
    EXPECT_EQ(nostr_hkdf(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, okm.data(), 8160), 0);
    EXPECT_EQ(nostr_hkdf(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, okm.data(), 8161), -1);
}

TEST(Hkdf, NullInfoWithLengthCountsAsEmpty) {
    const auto prk = from_hex(rfc5869()[0].prk);
    // 80 bytes take three blocks (32 + 32 + 16). The info goes into each of them, so the check
    // also covers the blocks that are chained to an earlier one.
    unsigned char a[80], b[80];
    const unsigned char empty = 0;
    ASSERT_EQ(nostr_hkdf_expand(prk.data(), 32, nullptr, 7, a, sizeof a), 0);
    ASSERT_EQ(nostr_hkdf_expand(prk.data(), 32, &empty, 0, b, sizeof b), 0);
    EXPECT_EQ(to_hex(a, sizeof a), to_hex(b, sizeof b));
}

TEST(Hkdf, NullArguments) {
    const unsigned char x[32] = {};
    unsigned char out[32];
    // Null input key material is refused even with length 0. This differs from the salt and the
    // info, where null means absent or empty.
    EXPECT_EQ(nostr_hkdf_extract(x, 32, nullptr, 0, out), -1);
    EXPECT_EQ(nostr_hkdf_extract(x, 32, x, 32, nullptr), -1);
    // The info argument is one valid byte here, so the missing key is the only reason to refuse.
    EXPECT_EQ(nostr_hkdf_expand(nullptr, 32, x, 1, out, 32), -1);
    EXPECT_EQ(nostr_hkdf_expand(x, 32, x, 1, nullptr, 32), -1);
    EXPECT_EQ(nostr_hkdf(x, 32, nullptr, 0, x, 1, out, 32), -1);
    EXPECT_EQ(nostr_hkdf(x, 32, x, 32, x, 1, nullptr, 32), -1);
}

// ---- PBKDF2-HMAC-SHA512 ----

struct Pbkdf2Case {
    std::string password, salt;
    int iterations;
    // The expected 64 bytes in hex, one full SHA-512 block, which is also the output size the test
    // asks for.
    const char* derived;
};

TEST(Pbkdf2, KnownVectors) {
    const Pbkdf2Case cases[] = {
        {"password", "salt", 1,
         "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
         "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
        {"password", "salt", 2,
         "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
         "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
        {"password", "salt", 4096,
         "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5"
         "143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
        // BIP-39 reference vector (Trezor): the seed of the mnemonic "abandon x11 about" with
        // the passphrase "TREZOR".
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon about",
         "mnemonicTREZOR", 2048,
         "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e5349553"
         "1f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
    };
    // The iteration counts 1, 2, 2048 and 4096 cover the case with no chaining, the first chained
    // step and long runs. The strings are cast because the function takes unsigned bytes.
    for (const auto& c : cases) {
        unsigned char out[64];
        ASSERT_EQ(nostr_pbkdf2_hmac_sha512(
                      reinterpret_cast<const unsigned char*>(c.password.data()), c.password.size(),
                      reinterpret_cast<const unsigned char*>(c.salt.data()), c.salt.size(),
                      c.iterations, out, sizeof out),
                  0);
        EXPECT_EQ(to_hex(out, 64), c.derived) << c.password << " / " << c.iterations;
    }
}

// With one iteration nothing is chained, so the first block is simply HMAC(password, salt || block
// index). This ties the function to nostr_hmac_sha512, which has its own vectors above.
TEST(Pbkdf2, OneIterationIsHmacOfSaltAndBlockIndex) {
    const auto password = bytes("pass");
    auto salt = bytes("NaCl");
    unsigned char derived[64], mac[64];
    ASSERT_EQ(nostr_pbkdf2_hmac_sha512(password.data(), password.size(), salt.data(), salt.size(),
                                       1, derived, 64),
              0);
    // Block numbers start at 1 and are appended as four bytes, most significant first. The salt is
    // extended only after the derivation, which has to see it without the index.
    salt.insert(salt.end(), {0, 0, 0, 1});
    ASSERT_EQ(nostr_hmac_sha512(password.data(), password.size(), salt.data(), salt.size(), mac),
              0);
    EXPECT_EQ(to_hex(derived, 64), to_hex(mac, 64));
}

TEST(Pbkdf2, LongPasswordIsHashedLikeHmac) {
    // Passwords of 128 and 129 bytes: the pad rule of HMAC applies.
    for (size_t len : {size_t(127), size_t(128), size_t(129), size_t(300)}) {
        const auto password = counting(len, 3);
        auto salt = bytes("salt");
        unsigned char derived[64], mac[64];
        ASSERT_EQ(nostr_pbkdf2_hmac_sha512(password.data(), len, salt.data(), salt.size(), 1,
                                           derived, 64),
                  0);
        salt.insert(salt.end(), {0, 0, 0, 1});
        // Comparing with HMAC over the same password shows that both treat its length alike,
        // without the need for a stored vector for each length.
        ASSERT_EQ(nostr_hmac_sha512(password.data(), len, salt.data(), salt.size(), mac), 0);
        EXPECT_EQ(to_hex(derived, 64), to_hex(mac, 64)) << len;
    }
}

TEST(Pbkdf2, OutputLengthsAndIterations) {
    const auto p = bytes("password");
    const auto s = bytes("salt");
    // Large enough for the longest accepted request in the table, 192 bytes.
    std::vector<uint8_t> out(256);
    // The length must be a positive multiple of 64 and the iteration count at least 1. The rows 63
    // and 65 stand on both sides of one block, and 100 is a larger length that is no multiple.
    struct {
        size_t length;
        int iterations;
        int result;
    } const cases[] = {{0, 1, -1},  {32, 1, -1}, {100, 1, -1}, {64, 1, 0},  {128, 1, 0},
                       {192, 3, 0}, {64, 0, -1}, {64, -1, -1}, {63, 1, -1}, {65, 1, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(nostr_pbkdf2_hmac_sha512(p.data(), p.size(), s.data(), s.size(), c.iterations,
                                           out.data(), c.length),
                  c.result)
            << c.length << " bytes, " << c.iterations << " iterations";
    // Block 1 of a 128-byte output is the 64-byte output.
    unsigned char one[64], two[128];
    // Each block is derived on its own from its index, so asking for more output must not change
    // the first 64 bytes. Two iterations are used so that the chaining takes part as well.
    nostr_pbkdf2_hmac_sha512(p.data(), p.size(), s.data(), s.size(), 2, one, 64);
    nostr_pbkdf2_hmac_sha512(p.data(), p.size(), s.data(), s.size(), 2, two, 128);
    EXPECT_EQ(to_hex(one, 64), to_hex(two, 64));
    // The second block is computed with index 2. An implementation that left the index at 1 would
    // repeat the first block and fail here.
    EXPECT_NE(to_hex(two, 64), to_hex(two + 64, 64));
}

TEST(Pbkdf2, NullArgumentsEvenWithLengthZero) {
    const unsigned char x = 0;
    unsigned char out[64];
    EXPECT_EQ(nostr_pbkdf2_hmac_sha512(nullptr, 0, &x, 0, 1, out, 64), -1);
    EXPECT_EQ(nostr_pbkdf2_hmac_sha512(&x, 0, nullptr, 0, 1, out, 64), -1);
    EXPECT_EQ(nostr_pbkdf2_hmac_sha512(&x, 0, &x, 0, 1, nullptr, 64), -1);
    // An empty password and an empty salt are allowed as long as the pointers are not null.
    EXPECT_EQ(nostr_pbkdf2_hmac_sha512(&x, 0, &x, 0, 1, out, 64), 0);
}

}  // namespace
