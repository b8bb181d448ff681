// Keys, signatures, ECDH and RFC 6979 nonces: known answers, misuse, and differential checks
// against libsecp256k1's own ECDSA nonce and scalar arithmetic.
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "curve_test_support.h"
#include "nostr_common.h"
#include "nostr_secp256k1.h"
#include "test_hex.h"
#include "utils.h"
#include "vector_file.h"

namespace {

using bytes = std::vector<uint8_t>;

// The group order n ends in 4141, so this is the smallest value above it. It serves as a key just
// outside the range 1..n-1, and as a hash that must act like KEY_ONE because n + 1 reduces to 1.
const bytes ORDER_PLUS_1 =
    from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142");
// Compared as text with to_hex output, so it has to keep the lower-case digits that to_hex writes.
const std::string TWO_G_X = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

using Keys = initialised_library;

// Each byte takes one 64-bit draw and keeps its low 8 bits, so 32 bytes use up 32 draws. With a
// fixed seed, changing this, or the order of calls, shifts all later inputs.
bytes random_bytes(std::mt19937_64& rng, size_t n) {
    bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Needs an initialised library, as the key derivation fails without its context. A gtest ASSERT
// cannot be used in a function that returns a value, so a failure is recorded by EXPECT and the
// caller goes on with whatever is in the buffer, which starts as zeros.
bytes public_key_of(const bytes& seckey) {
    bytes pub(32);
    EXPECT_EQ(nostr_ec_public_key_from_private_key(seckey.data(), pub.data()), 0);
    return pub;
}

TEST(KeysNoContext, EveryOperationButTheNonceFails) {
    // Drops a context that an earlier test in the same process may have left. The plain TEST is
    // used instead of the Keys fixture because the fixture would set one up again.
    nostr_cleanup();
    unsigned char out[64];
    const bytes x = from_hex(G_X_HEX);
    EXPECT_EQ(nostr_ec_private_key_verify(KEY_ONE.data()), -1);
    EXPECT_EQ(nostr_ec_public_key_from_private_key(KEY_ONE.data(), out), -1);
    EXPECT_EQ(nostr_schnorr_sign(KEY_ONE.data(), KEY_ONE.data(), out), -1);
    EXPECT_EQ(nostr_ec_sign(KEY_ONE.data(), KEY_ONE.data(), out), -1);
    EXPECT_EQ(ecdh_shared_secret(KEY_ONE.data(), x.data(), out), -1);
    // The nonce is derived without the library context, which is why the vector and reduction
    // tests of Rfc6979 below run without nostr_init.
    EXPECT_EQ(nostr_rfc6979_generate_k(KEY_ONE.data(), KEY_ONE.data(), out), 0);
}

// The fixture supplies a context, so a -1 here comes from the null pointer and not from an
// uninitialised library.
TEST_F(Keys, NullArgumentsFail) {
    unsigned char out[64];
    const unsigned char* k = KEY_ONE.data();
    const bytes gx = from_hex(G_X_HEX);
    const unsigned char* x = gx.data();
    // Each row passes exactly one null and keeps the other arguments valid, so a missing check for
    // one parameter shows up under its own name.
    const struct {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"verify", [] { return nostr_ec_private_key_verify(nullptr); }},
        {"public key: key", [&] { return nostr_ec_public_key_from_private_key(nullptr, out); }},
        {"public key: out", [&] { return nostr_ec_public_key_from_private_key(k, nullptr); }},
        {"sign: key", [&] { return nostr_schnorr_sign(nullptr, k, out); }},
        {"sign: message", [&] { return nostr_schnorr_sign(k, nullptr, out); }},
        {"sign: out", [&] { return nostr_schnorr_sign(k, k, nullptr); }},
        {"ec_sign: message", [&] { return nostr_ec_sign(k, nullptr, out); }},
        {"ecdh: key", [&] { return ecdh_shared_secret(nullptr, x, out); }},
        {"ecdh: public key", [&] { return ecdh_shared_secret(k, nullptr, out); }},
        {"ecdh: out", [&] { return ecdh_shared_secret(k, x, nullptr); }},
        {"nonce: key", [&] { return nostr_rfc6979_generate_k(nullptr, k, out); }},
        {"nonce: hash", [&] { return nostr_rfc6979_generate_k(k, nullptr, out); }},
        {"nonce: out", [&] { return nostr_rfc6979_generate_k(k, k, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), -1);
    }
}

TEST_F(Keys, InvalidSecretKeysFailEveryKeyOperation) {
    const bytes x = from_hex(G_X_HEX);
    // Valid secret keys are 1 to n-1. The rows take the value just below that range and the first
    // two above it; n and n+1 would become 0 and 1 if they were reduced instead of refused.
    const struct {
        const char* name;
        bytes key;
    } cases[] = {{"zero", bytes(32, 0)}, {"n", ORDER}, {"n+1", ORDER_PLUS_1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char out[64];
        EXPECT_EQ(nostr_ec_private_key_verify(c.key.data()), -1);
        EXPECT_EQ(nostr_ec_public_key_from_private_key(c.key.data(), out), -1);
        EXPECT_EQ(nostr_schnorr_sign(c.key.data(), KEY_ONE.data(), out), -1);
        EXPECT_EQ(ecdh_shared_secret(c.key.data(), x.data(), out), -1);
    }
    // The largest valid key has to pass, so a check that is one too strict at the top fails here.
    EXPECT_EQ(nostr_ec_private_key_verify(ORDER_MINUS_1.data()), 0);
}

// The x-only key drops the parity: 1 and n-1 (G and -G) share G's x.
TEST_F(Keys, PublicKeysAreXCoordinates) {
    EXPECT_EQ(to_hex(public_key_of(KEY_ONE)), G_X_HEX);
    EXPECT_EQ(to_hex(public_key_of(ORDER_MINUS_1)), G_X_HEX);
    EXPECT_EQ(to_hex(public_key_of(KEY_TWO)), TWO_G_X);
}

// The BIP-340 vectors that have a secret key: the public key always, and the signature
// where the auxiliary randomness is 32 zero bytes, which is what signing here uses.
TEST_F(Keys, Bip340VectorsWithSecretKeys) {
    // Counts the rows that reach the signature comparison. Without it the test would still pass if
    // the skips below left no row to sign.
    int signed_vectors = 0;
    for (const auto& row : read_vector_rows("bip340.csv", true)) {
        // Rows with an empty key column serve verification only, so there is nothing to derive or
        // sign.
        if (row[1].empty()) continue;
        SCOPED_TRACE("vector " + row[0]);
        const bytes seckey = from_hex(row[1]), msg = from_hex(row[4]);
        // Decoding and re-encoding the expected value gives both sides the same letter case,
        // whatever case the vector file uses.
        EXPECT_EQ(to_hex(public_key_of(seckey)), to_hex(from_hex(row[2])));
        if (row[3] != std::string(64, '0')) continue;
        unsigned char sig[64];
        ASSERT_EQ(nostr_schnorr_sign(seckey.data(), msg.data(), sig), 0);
        EXPECT_EQ(to_hex(sig, 64), to_hex(from_hex(row[5])));
        ++signed_vectors;
    }
    EXPECT_EQ(signed_vectors, 1);
}

TEST_F(Keys, SignaturesAreDeterministicAndVerify) {
    // The seed is fixed, so a failing round can be repeated with the same keys and messages.
    std::mt19937_64 rng(6979);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const bytes seckey = random_bytes(rng, 32), msg = random_bytes(rng, 32);
        // A random 32-byte value is a valid key except with a chance of about 2^-128, so this
        // guards the setup and is not expected to fail.
        ASSERT_EQ(nostr_ec_private_key_verify(seckey.data()), 0);
        unsigned char a[64], b[64], c[64];
        ASSERT_EQ(nostr_schnorr_sign(seckey.data(), msg.data(), a), 0);
        ASSERT_EQ(nostr_schnorr_sign(seckey.data(), msg.data(), b), 0);
        ASSERT_EQ(nostr_ec_sign(seckey.data(), msg.data(), c), 0);
        EXPECT_EQ(std::memcmp(a, b, 64), 0);
        // nostr_ec_sign must give the same bytes as nostr_schnorr_sign, so it too yields a Schnorr
        // signature, not an ECDSA one.
        EXPECT_EQ(std::memcmp(a, c, 64), 0);
        const bytes pub32 = public_key_of(seckey);
        nostr_secp256k1_xonly_pubkey pub;
        // The nostr_secp256k1_ calls report success as 1, while the nostr_ calls above report it
        // as 0.
        ASSERT_EQ(nostr_secp256k1_xonly_pubkey_parse(&pub, pub32.data()), 1);
        EXPECT_EQ(nostr_secp256k1_schnorrsig_verify(a, msg.data(), &pub), 1);
    }
}

TEST_F(Keys, EcdhKnownAnswers) {
    unsigned char out[32];
    const bytes gx = from_hex(G_X_HEX);
    ASSERT_EQ(ecdh_shared_secret(KEY_TWO.data(), gx.data(), out), 0);
    EXPECT_EQ(to_hex(out, 32), TWO_G_X);  // unhashed x of 2G
    const bytes two_g = from_hex(TWO_G_X);
    // Here the peer is the bare x of 2G and the scalar is 1, so the result is the input x. Which
    // of the two y values is chosen for the point makes no difference to that x.
    ASSERT_EQ(ecdh_shared_secret(KEY_ONE.data(), two_g.data(), out), 0);
    EXPECT_EQ(to_hex(out, 32), TWO_G_X);
    EXPECT_EQ(ecdh_shared_secret(KEY_ONE.data(), X_OFF_CURVE.data(), out), -1);
    // The field prime p = 2^256 - 2^32 - 977. An x coordinate must be below p, so p itself has to
    // be refused and not reduced to 0.
    const bytes field_size =
        from_hex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");
    EXPECT_EQ(ecdh_shared_secret(KEY_ONE.data(), field_size.data(), out), -1);
}

// A's secret with B's public key equals B's with A's, and both are the x of (a*b)G, whatever
// the parity of the points (the x-only keys stand for the even-y point).
TEST_F(Keys, EcdhIsSymmetricAndMatchesScalarProduct) {
    // A separate libsecp256k1 context, used only to multiply the scalars, so the expected value
    // does not come from the library's own ECDH code.
    secp256k1_context* ref = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::mt19937_64 rng(44);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const bytes a = random_bytes(rng, 32), b = random_bytes(rng, 32);
        const bytes pa = public_key_of(a), pb = public_key_of(b);
        unsigned char ab[32], ba[32];
        ASSERT_EQ(ecdh_shared_secret(a.data(), pb.data(), ab), 0);
        ASSERT_EQ(ecdh_shared_secret(b.data(), pa.data(), ba), 0);
        EXPECT_EQ(to_hex(ab, 32), to_hex(ba, 32));
        // The multiplication works in place modulo n, so it starts from a copy of a and leaves a*b
        // mod n. The public key of that product is the x of (a*b)G.
        bytes product = a;
        ASSERT_EQ(secp256k1_ec_seckey_tweak_mul(ref, product.data(), b.data()), 1);
        EXPECT_EQ(to_hex(ab, 32), to_hex(public_key_of(product)));
    }
    secp256k1_context_destroy(ref);
}

TEST(Rfc6979, PublishedVectors) {
    const auto rows = read_vector_rows("rfc6979_secp256k1.csv");
    // A fixed row count keeps a missing or shortened vector file from passing with too few
    // comparisons.
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row[3]);
        const bytes key = from_hex(row[0]), hash = from_hex(row[1]);
        unsigned char k[32];
        ASSERT_EQ(nostr_rfc6979_generate_k(key.data(), hash.data(), k), 0);
        EXPECT_EQ(to_hex(k, 32), row[2]);
    }
}

// bits2octets reduces the hash modulo n, so h and h + n give one nonce.
TEST(Rfc6979, HashAtOrAboveOrderIsReduced) {
    // As n is above 2^255, one subtraction brings any 32-byte hash below n. For 2^256-1 the
    // remainder is 2^256-1-n, the value in the last row, which has its upper 127 bits clear.
    const struct {
        const char* name;
        bytes high, low;
    } cases[] = {
        {"n is 0", ORDER, bytes(32, 0)},
        {"n+1 is 1", ORDER_PLUS_1, KEY_ONE},
        {"2^256-1 is 2^256-1-n", bytes(32, 0xff),
         from_hex("000000000000000000000000000000014551231950b75fc4402da1732fc9bebe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char k_high[32], k_low[32], again[32];
        ASSERT_EQ(nostr_rfc6979_generate_k(KEY_TWO.data(), c.high.data(), k_high), 0);
        ASSERT_EQ(nostr_rfc6979_generate_k(KEY_TWO.data(), c.low.data(), k_low), 0);
        // Repeats the first call after one with a different hash, so state carried from call to
        // call would show as a changed nonce.
        ASSERT_EQ(nostr_rfc6979_generate_k(KEY_TWO.data(), c.high.data(), again), 0);
        EXPECT_EQ(to_hex(k_high, 32), to_hex(k_low, 32));
        EXPECT_EQ(to_hex(k_high, 32), to_hex(again, 32));
    }
}

// libsecp256k1 signs ECDSA with the same RFC 6979 nonce, so its r is the x of kG (mod n).
TEST(Rfc6979, AgreesWithLibsecp256k1Ecdsa) {
    // public_key_of below needs the library context, and this test has no fixture, so it sets the
    // library up and cleans it up itself.
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    secp256k1_context* ref = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const unsigned seed = 6979;
    std::mt19937_64 rng(seed);
    // The four hashes at or beyond the edges of the range come first, then 60 random ones, which
    // gives 64 cases. Three of the four are at or above n and so exercise the reduction.
    std::vector<bytes> hashes = {bytes(32, 0xff), ORDER, ORDER_PLUS_1, bytes(32, 0)};
    for (int i = 0; i < 60; ++i) hashes.push_back(random_bytes(rng, 32));
    for (size_t i = 0; i < hashes.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(i));
        const bytes key = random_bytes(rng, 32);
        ASSERT_EQ(secp256k1_ec_seckey_verify(ref, key.data()), 1);
        secp256k1_ecdsa_signature sig;
        // A null nonce function selects libsecp256k1's default, which is RFC 6979, and null nonce
        // data adds no extra entropy. Any other choice would give a nonce that cannot be compared.
        ASSERT_EQ(secp256k1_ecdsa_sign(ref, &sig, hashes[i].data(), key.data(), nullptr, nullptr),
                  1);
        unsigned char compact[64];
        ASSERT_EQ(secp256k1_ecdsa_signature_serialize_compact(ref, compact, &sig), 1);
        unsigned char k[32];
        ASSERT_EQ(nostr_rfc6979_generate_k(key.data(), hashes[i].data(), k), 0);
        // The compact form is r followed by s, so its first 32 bytes are r. Using k as a secret
        // key gives the x of kG. That x is compared without reducing it modulo n, since an x of n
        // or more turns up only with a chance of about 2^-128.
        EXPECT_EQ(to_hex(public_key_of(bytes(k, k + 32))), to_hex(compact, 32));
    }
    secp256k1_context_destroy(ref);
    nostr_cleanup();
}

}  // namespace
