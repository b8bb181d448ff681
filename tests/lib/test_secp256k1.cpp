// The thin secp256k1 layer: missing context and null pointers give 0 without reaching
// libsecp256k1, invalid inputs leave output records untouched, BIP-340 vectors sign and verify.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "curve_test_support.h"
#include "nostr_common.h"
#include "nostr_secp256k1.h"
#include "test_hex.h"
#include "vector_file.h"

namespace {

using bytes = std::vector<uint8_t>;

// The x coordinate of the generator G. It is the x-only public key of secret key 1, and also of
// n-1, since -G differs from G only in y.
const bytes G_X = from_hex(G_X_HEX);

using Secp256k1Layer = initialised_library;

// Sets each byte of a record to one value, padding included, so that record_is_filled can later
// tell whether a call wrote to it. Use it only with plain C records, as memset bypasses
// constructors.
template <typename T>
T filled_record(unsigned char value) {
    T record;
    std::memset(&record, value, sizeof record);
    return record;
}

// One differing byte is enough for false. A refused call must leave this true, and a successful
// one must turn it false.
template <typename T>
bool record_is_filled(const T& record, unsigned char value) {
    const T filled = filled_record<T>(value);
    return std::memcmp(&record, &filled, sizeof record) == 0;
}

// Reads 32 bytes through a bare pointer, so seckey must be at least that long. A refusal is
// recorded as a test failure, but the caller goes on, because ASSERT cannot be used in a function
// that returns a value.
nostr_secp256k1_keypair make_keypair(const bytes& seckey) {
    nostr_secp256k1_keypair pair;
    EXPECT_EQ(nostr_secp256k1_keypair_create(&pair, seckey.data()), 1);
    return pair;
}

// Keeps only the x coordinate of the pair's public key. The pair must come from a successful
// keypair_create.
nostr_secp256k1_xonly_pubkey xonly_of(const nostr_secp256k1_keypair& pair) {
    nostr_secp256k1_xonly_pubkey pub;
    EXPECT_EQ(nostr_secp256k1_keypair_xonly_pub(&pub, &pair), 1);
    return pub;
}

// Every operation once with valid arguments; each must give 0 while no context exists.
struct layer_call_t {
    // Shown through SCOPED_TRACE when a check fails, which identifies the row of the table.
    const char* name;
    // std::function lets lambdas with different captures sit in one table.
    std::function<int()> call;
};

// Builds the table without calling anything. The calls run after this function has returned, so
// the buffers they use are static. Statics are not captured by [=]; only the pointers k and x are
// copied into the lambdas, and they point into file-level vectors.
std::vector<layer_call_t> calls_with_valid_arguments() {
    // Static storage starts zeroed, so the calls read defined bytes even though no create or parse
    // call has filled the records. 96 bytes covers the largest use, a 64-byte signature.
    static unsigned char buf[96];
    static nostr_secp256k1_pubkey pub;
    static nostr_secp256k1_xonly_pubkey xonly;
    static nostr_secp256k1_keypair pair;
    // A private copy of the key, since tweak_add writes its result over its first argument and
    // KEY_ONE is shared by other tests.
    static unsigned char key[32];
    std::memcpy(key, KEY_ONE.data(), 32);
    // Serves as secret key, message and tweak alike, as each of these is just 32 readable bytes.
    const unsigned char* k = KEY_ONE.data();
    const unsigned char* x = G_X.data();
    return {
        {"ec_seckey_verify", [=] { return nostr_secp256k1_ec_seckey_verify(k); }},
        {"ec_pubkey_create", [=] { return nostr_secp256k1_ec_pubkey_create(&pub, k); }},
        {"keypair_create", [=] { return nostr_secp256k1_keypair_create(&pair, k); }},
        {"keypair_xonly_pub", [] { return nostr_secp256k1_keypair_xonly_pub(&xonly, &pair); }},
        {"xonly_pubkey_parse", [=] { return nostr_secp256k1_xonly_pubkey_parse(&xonly, x); }},
        {"xonly_pubkey_serialize",
         [] { return nostr_secp256k1_xonly_pubkey_serialize(buf, &xonly); }},
        {"schnorrsig_sign32",
         [=] { return nostr_secp256k1_schnorrsig_sign32(buf, k, &pair, nullptr); }},
        {"schnorrsig_verify", [=] { return nostr_secp256k1_schnorrsig_verify(buf, k, &xonly); }},
        {"ec_pubkey_serialize_compressed",
         [] { return nostr_secp256k1_ec_pubkey_serialize_compressed(buf, &pub); }},
        {"ec_seckey_tweak_add", [=] { return nostr_secp256k1_ec_seckey_tweak_add(key, k); }},
        {"ec_pubkey_parse", [] { return nostr_secp256k1_ec_pubkey_parse(&pub, buf, 33); }},
        {"ecdh", [=] { return nostr_secp256k1_ecdh(buf, &pub, k, nullptr, nullptr); }},
    };
}

TEST(Secp256k1NoContext, EveryOperationGivesZero) {
    // An earlier test in the same process may have left the library initialised, so the context is
    // dropped first. This is a plain TEST because the fixture stands for an initialised library.
    nostr_cleanup();
    for (const auto& c : calls_with_valid_arguments()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
    }
}

// libsecp256k1 aborts on a null argument, so reaching 0 here shows the layer stopped it.
TEST_F(Secp256k1Layer, NullPointersGiveZero) {
    // Serves as output in some rows and as parse or verify input in others, hence the zero fill.
    unsigned char buf[96] = {};
    unsigned char key[32];
    std::memcpy(key, KEY_ONE.data(), 32);
    nostr_secp256k1_pubkey pub;
    // The key, pair and both public key records are made valid first, so that the null pointer is
    // the reason for a refusal and not a bad record next to it.
    ASSERT_EQ(nostr_secp256k1_ec_pubkey_create(&pub, key), 1);
    nostr_secp256k1_keypair pair = make_keypair(KEY_ONE);
    nostr_secp256k1_xonly_pubkey xonly = xonly_of(pair);
    // Each row passes null for one required argument. The auxiliary randomness of sign32 (written
    // 0 here) and the hash function and data of ecdh may be null, as other tests show, so those
    // are not what is refused. Capturing by reference works because the table is used before the
    // locals go out of scope.
    const layer_call_t cases[] = {
        {"seckey_verify", [] { return nostr_secp256k1_ec_seckey_verify(nullptr); }},
        {"pubkey_create out", [&] { return nostr_secp256k1_ec_pubkey_create(nullptr, key); }},
        {"pubkey_create key", [&] { return nostr_secp256k1_ec_pubkey_create(&pub, nullptr); }},
        {"keypair_create out", [&] { return nostr_secp256k1_keypair_create(nullptr, key); }},
        {"keypair_create key", [&] { return nostr_secp256k1_keypair_create(&pair, nullptr); }},
        {"xonly_pub out", [&] { return nostr_secp256k1_keypair_xonly_pub(nullptr, &pair); }},
        {"xonly_pub pair", [&] { return nostr_secp256k1_keypair_xonly_pub(&xonly, nullptr); }},
        {"xonly_parse out", [&] { return nostr_secp256k1_xonly_pubkey_parse(nullptr, buf); }},
        {"xonly_parse in", [&] { return nostr_secp256k1_xonly_pubkey_parse(&xonly, nullptr); }},
        {"xonly_serialize out",
         [&] { return nostr_secp256k1_xonly_pubkey_serialize(nullptr, &xonly); }},
        {"xonly_serialize key",
         [&] { return nostr_secp256k1_xonly_pubkey_serialize(buf, nullptr); }},
        {"sign sig", [&] { return nostr_secp256k1_schnorrsig_sign32(nullptr, key, &pair, 0); }},
        {"sign msg", [&] { return nostr_secp256k1_schnorrsig_sign32(buf, nullptr, &pair, 0); }},
        {"sign pair", [&] { return nostr_secp256k1_schnorrsig_sign32(buf, key, nullptr, 0); }},
        {"verify sig", [&] { return nostr_secp256k1_schnorrsig_verify(nullptr, key, &xonly); }},
        {"verify msg", [&] { return nostr_secp256k1_schnorrsig_verify(buf, nullptr, &xonly); }},
        {"verify key", [&] { return nostr_secp256k1_schnorrsig_verify(buf, key, nullptr); }},
        {"serialize out",
         [&] { return nostr_secp256k1_ec_pubkey_serialize_compressed(nullptr, &pub); }},
        {"serialize key",
         [&] { return nostr_secp256k1_ec_pubkey_serialize_compressed(buf, nullptr); }},
        {"tweak key", [&] { return nostr_secp256k1_ec_seckey_tweak_add(nullptr, key); }},
        {"tweak tweak", [&] { return nostr_secp256k1_ec_seckey_tweak_add(key, nullptr); }},
        {"parse out", [&] { return nostr_secp256k1_ec_pubkey_parse(nullptr, buf, 33); }},
        {"parse in", [&] { return nostr_secp256k1_ec_pubkey_parse(&pub, nullptr, 33); }},
        {"ecdh out", [&] { return nostr_secp256k1_ecdh(nullptr, &pub, key, nullptr, nullptr); }},
        {"ecdh pub", [&] { return nostr_secp256k1_ecdh(buf, nullptr, key, nullptr, nullptr); }},
        {"ecdh key", [&] { return nostr_secp256k1_ecdh(buf, &pub, nullptr, nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
    }
    EXPECT_EQ(std::memcmp(key, KEY_ONE.data(), 32), 0);  // the refused tweak changed nothing
}

TEST_F(Secp256k1Layer, InvalidSecretKeysLeaveRecordsUntouched) {
    // The group order n ends in 4141, so this value ends in 4142. It checks that values above n
    // are refused and not reduced to 1.
    const bytes order_plus_1 =
        from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142");
    // valid is used twice: as the return value expected from the three calls, and to decide
    // whether the records must have changed.
    const struct {
        const char* name;
        bytes key;
        int valid;
    } cases[] = {
        {"zero", bytes(32, 0), 0},        {"n", ORDER, 0},     {"n+1", order_plus_1, 0},
        {"all ones", bytes(32, 0xff), 0}, {"one", KEY_ONE, 1}, {"n-1", ORDER_MINUS_1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(c.key.data()), c.valid);
        // The pattern is written again for each key, so a record filled by an earlier valid key
        // cannot influence this row.
        auto pub = filled_record<nostr_secp256k1_pubkey>(0xA5);
        auto pair = filled_record<nostr_secp256k1_keypair>(0xA5);
        EXPECT_EQ(nostr_secp256k1_ec_pubkey_create(&pub, c.key.data()), c.valid);
        EXPECT_EQ(nostr_secp256k1_keypair_create(&pair, c.key.data()), c.valid);
        // Checks both directions. For n the call gives 0 and the pattern must survive; for n-1 it
        // gives 1 and the pattern must be gone.
        EXPECT_EQ(record_is_filled(pub, 0xA5), c.valid == 0);
        EXPECT_EQ(record_is_filled(pair, 0xA5), c.valid == 0);
    }
}

TEST_F(Secp256k1Layer, XonlyParseRejectsNonCoordinatesUntouched) {
    // The field prime p, the smallest 32-byte value that is too large for a coordinate. It must be
    // refused for its range, whereas X_OFF_CURVE is refused because no curve point has that x.
    const bytes field_size =
        from_hex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");
    for (const bytes* x : {&X_OFF_CURVE, &field_size}) {
        auto pub = filled_record<nostr_secp256k1_xonly_pubkey>(0x5A);
        EXPECT_EQ(nostr_secp256k1_xonly_pubkey_parse(&pub, x->data()), 0);
        EXPECT_TRUE(record_is_filled(pub, 0x5A));
    }
    // The counterpart with a good coordinate. Without it, a parser that refused everything would
    // pass the loop above.
    nostr_secp256k1_xonly_pubkey pub;
    unsigned char out[32];
    ASSERT_EQ(nostr_secp256k1_xonly_pubkey_parse(&pub, G_X.data()), 1);
    ASSERT_EQ(nostr_secp256k1_xonly_pubkey_serialize(out, &pub), 1);
    EXPECT_EQ(to_hex(out, 32), to_hex(G_X));
}

TEST_F(Secp256k1Layer, PubkeyParseRejectsBadEncodingsUntouched) {
    // The compressed encoding of G: a parity byte, 02 for even y, followed by the 32 bytes of x,
    // 33 bytes in all.
    bytes good = {0x02};
    good.insert(good.end(), G_X.begin(), G_X.end());
    bytes bad_prefix = good;
    // 05 is no SEC 1 prefix: 02 and 03 mark compressed points, 04 an uncompressed one. The x
    // behind it stays valid, so the prefix alone causes the refusal.
    bad_prefix[0] = 0x05;
    bytes off_curve = {0x02};
    off_curve.insert(off_curve.end(), X_OFF_CURVE.begin(), X_OFF_CURVE.end());
    // Each row breaks one thing only. The short row points at the good encoding and passes 32 as
    // its length, so nothing but the length is wrong.
    const struct {
        const char* name;
        const bytes* input;
        size_t len;
    } cases[] = {{"bad prefix", &bad_prefix, 33},
                 {"x off the curve", &off_curve, 33},
                 {"short length", &good, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pub = filled_record<nostr_secp256k1_pubkey>(0x3C);
        EXPECT_EQ(nostr_secp256k1_ec_pubkey_parse(&pub, c.input->data(), c.len), 0);
        EXPECT_TRUE(record_is_filled(pub, 0x3C));
    }
    // The unchanged encoding must parse and serialise back to the same 33 bytes, prefix included.
    nostr_secp256k1_pubkey pub;
    unsigned char out[33];
    ASSERT_EQ(nostr_secp256k1_ec_pubkey_parse(&pub, good.data(), good.size()), 1);
    ASSERT_EQ(nostr_secp256k1_ec_pubkey_serialize_compressed(out, &pub), 1);
    EXPECT_EQ(to_hex(out, 33), to_hex(good));
}

// G has an even y and -G (the key n-1) an odd one; both share G's x.
TEST_F(Secp256k1Layer, CompressedSerialisationCarriesParity) {
    const struct {
        const bytes* key;
        uint8_t prefix;
    } cases[] = {{&KEY_ONE, 0x02}, {&ORDER_MINUS_1, 0x03}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        nostr_secp256k1_pubkey pub;
        unsigned char out[33];
        ASSERT_EQ(nostr_secp256k1_ec_pubkey_create(&pub, c.key->data()), 1);
        ASSERT_EQ(nostr_secp256k1_ec_pubkey_serialize_compressed(out, &pub), 1);
        EXPECT_EQ(out[0], c.prefix);
        // Skips the prefix byte, leaving the x that both keys have in common.
        EXPECT_EQ(to_hex(out + 1, 32), to_hex(G_X));
    }
}

TEST_F(Secp256k1Layer, SignatureFailsAfterOneBitChange) {
    const bytes seckey =
        from_hex("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef");
    const bytes msg = from_hex("243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89");
    const nostr_secp256k1_keypair pair = make_keypair(seckey);
    const nostr_secp256k1_xonly_pubkey pub = xonly_of(pair);
    unsigned char sig[64];
    ASSERT_EQ(nostr_secp256k1_schnorrsig_sign32(sig, msg.data(), &pair, nullptr), 1);
    // The unmodified signature has to verify first, otherwise the refusals below would prove
    // nothing.
    ASSERT_EQ(nostr_secp256k1_schnorrsig_verify(sig, msg.data(), &pub), 1);
    // Bits are flipped in the serialised key and not in the record, whose inner layout belongs to
    // libsecp256k1.
    unsigned char pub32[32];
    ASSERT_EQ(nostr_secp256k1_xonly_pubkey_serialize(pub32, &pub), 1);

    for (size_t bit : {0u, 7u, 130u, 255u}) {
        SCOPED_TRACE("message bit " + std::to_string(bit));
        bytes m = msg;
        // Picks the byte by bit / 8 and counts bits from its low end. Bit 130 is in byte 16 with
        // mask 1 << 2, so 0x04 is flipped.
        m[bit / 8] ^= uint8_t(1u << (bit % 8));
        EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(sig, m.data(), &pub), 0);
    }
    // Bits 0 to 255 lie in r (bytes 0 to 31) and 256 to 511 in s. Bit 300, for example, is mask
    // 0x10 of byte 37.
    for (size_t bit : {0u, 255u, 256u, 300u, 511u}) {  // in r and in s
        SCOPED_TRACE("signature bit " + std::to_string(bit));
        unsigned char s[64];
        // A fresh copy for each round keeps the difference to exactly one bit.
        std::memcpy(s, sig, 64);
        s[bit / 8] ^= uint8_t(1u << (bit % 8));
        EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(s, msg.data(), &pub), 0);
    }
    for (size_t bit : {0u, 100u, 255u}) {
        SCOPED_TRACE("public key bit " + std::to_string(bit));
        unsigned char k[32];
        std::memcpy(k, pub32, 32);
        k[bit / 8] ^= uint8_t(1u << (bit % 8));
        nostr_secp256k1_xonly_pubkey other;
        // Either the changed x is no curve point or it is another key: never valid.
        if (nostr_secp256k1_xonly_pubkey_parse(&other, k) == 1) {
            EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(sig, msg.data(), &other), 0);
        }
    }
}

// BIP-340 signing is deterministic for a fixed key, message and auxiliary value, so the two
// signatures can be compared byte for byte.
TEST_F(Secp256k1Layer, NullAuxRandomnessIsZeroRandomness) {
    const nostr_secp256k1_keypair pair = make_keypair(KEY_TWO);
    const bytes msg(32, 0x42), zero_aux(32, 0);
    unsigned char with_null[64], with_zero[64];
    ASSERT_EQ(nostr_secp256k1_schnorrsig_sign32(with_null, msg.data(), &pair, nullptr), 1);
    ASSERT_EQ(nostr_secp256k1_schnorrsig_sign32(with_zero, msg.data(), &pair, zero_aux.data()), 1);
    EXPECT_EQ(to_hex(with_null, 64), to_hex(with_zero, 64));
}

// The published BIP-340 vectors with 32-byte messages: signing where a secret key is given
// (auxiliary randomness passed through), and every vector's verification result.
TEST_F(Secp256k1Layer, Bip340Vectors) {
    const auto rows = read_vector_rows("bip340.csv", true);
    // Pins the number of rows, so that a shortened or empty vector file fails here and does not
    // pass by checking less.
    ASSERT_EQ(rows.size(), 15u);
    for (const auto& row : rows) {
        // Columns as used here: 0 index, 1 secret key, 2 public key, 3 auxiliary randomness, 4
        // message, 5 signature, 6 expected result, 7 an optional remark. The size check covers
        // rows that have no remark.
        SCOPED_TRACE("vector " + row[0] + " " + (row.size() > 7 ? row[7] : ""));
        const bytes pub32 = from_hex(row[2]), msg = from_hex(row[4]), sig = from_hex(row[5]);
        // sign32 and verify take the message as a bare pointer and read 32 bytes, so its length is
        // checked before either is called.
        ASSERT_EQ(msg.size(), 32u);
        if (!row[1].empty()) {
            const bytes seckey = from_hex(row[1]), aux = from_hex(row[3]);
            const nostr_secp256k1_keypair pair = make_keypair(seckey);
            unsigned char own_pub[32], own_sig[64];
            const nostr_secp256k1_xonly_pubkey xonly = xonly_of(pair);
            ASSERT_EQ(nostr_secp256k1_xonly_pubkey_serialize(own_pub, &xonly), 1);
            // Comparing the derived public key separately tells a wrong key derivation from a
            // wrong signature.
            EXPECT_EQ(to_hex(own_pub, 32), to_hex(pub32));
            ASSERT_EQ(nostr_secp256k1_schnorrsig_sign32(own_sig, msg.data(), &pair, aux.data()), 1);
            EXPECT_EQ(to_hex(own_sig, 64), to_hex(sig));
        }
        nostr_secp256k1_xonly_pubkey pub;
        // && stops at a failed parse, so verify never sees an unset record. A vector whose public
        // key is no curve point therefore counts as invalid, like one with a bad signature.
        const int valid = nostr_secp256k1_xonly_pubkey_parse(&pub, pub32.data()) == 1 &&
                          nostr_secp256k1_schnorrsig_verify(sig.data(), msg.data(), &pub) == 1;
        EXPECT_EQ(valid, row[6] == "TRUE");
    }
}

TEST_F(Secp256k1Layer, TweakAddSumsModuloOrderOrRefuses) {
    const bytes three =
        from_hex("0000000000000000000000000000000000000000000000000000000000000003");
    // tweak_add replaces the key in place, so the starting value is copied in again before each
    // further case.
    unsigned char key[32];
    std::memcpy(key, KEY_ONE.data(), 32);
    ASSERT_EQ(nostr_secp256k1_ec_seckey_tweak_add(key, KEY_TWO.data()), 1);
    EXPECT_EQ(to_hex(key, 32), to_hex(three));
    // (n-1) + 2 wraps to 1.
    std::memcpy(key, ORDER_MINUS_1.data(), 32);
    ASSERT_EQ(nostr_secp256k1_ec_seckey_tweak_add(key, KEY_TWO.data()), 1);
    EXPECT_EQ(to_hex(key, 32), to_hex(KEY_ONE));
    // A zero sum and a tweak of n are refused.
    std::memcpy(key, ORDER_MINUS_1.data(), 32);
    // (n-1) + 1 is n, which is zero modulo n and so no valid secret key.
    EXPECT_EQ(nostr_secp256k1_ec_seckey_tweak_add(key, KEY_ONE.data()), 0);
    std::memcpy(key, KEY_ONE.data(), 32);
    // The sum 1 + n would reduce to the valid key 1. The refusal comes from the tweak itself,
    // which must be below n.
    EXPECT_EQ(nostr_secp256k1_ec_seckey_tweak_add(key, ORDER.data()), 0);
}

// Has the signature of libsecp256k1's ECDH hash callback: output, x, y and the caller's pointer.
// It hands out the raw y and ignores x, so the result differs from the default hash, and it counts
// its calls through the data pointer.
int copy_y(unsigned char* out, const unsigned char*, const unsigned char* y32, void* data) {
    std::memcpy(out, y32, 32);
    *static_cast<int*>(data) += 1;
    // Nonzero reports success; ecdh passes a zero from the callback on as its own failure.
    return 1;
}

TEST_F(Secp256k1Layer, EcdhPassesHashFunctionAndData) {
    nostr_secp256k1_pubkey g;
    ASSERT_EQ(nostr_secp256k1_ec_pubkey_create(&g, KEY_ONE.data()), 1);
    // Default hash: SHA-256 of the compressed shared point, here 1*G.
    unsigned char out[32], expected[32];
    ASSERT_EQ(nostr_secp256k1_ecdh(out, &g, KEY_ONE.data(), nullptr, nullptr), 1);
    // G has an even y, hence the prefix 02. The expected digest comes from OpenSSL's SHA256 and
    // not from the library under test.
    bytes compressed = {0x02};
    compressed.insert(compressed.end(), G_X.begin(), G_X.end());
    SHA256(compressed.data(), compressed.size(), expected);
    EXPECT_EQ(to_hex(out, 32), to_hex(expected, 32));
    // A caller's hash function receives y and the data pointer.
    int calls = 0;
    ASSERT_EQ(nostr_secp256k1_ecdh(out, &g, KEY_ONE.data(), copy_y, &calls), 1);
    EXPECT_EQ(calls, 1);
    // The y coordinate of G. It ends in b8, an even value, which agrees with the 02 prefix used
    // above.
    EXPECT_EQ(to_hex(out, 32), "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
    // An invalid secret key is refused.
    EXPECT_EQ(nostr_secp256k1_ecdh(out, &g, ORDER.data(), nullptr, nullptr), 0);
}

}  // namespace
