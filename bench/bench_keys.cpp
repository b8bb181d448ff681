// Costs of the key operations beside the libraries they wrap, measured in the same run:
// Schnorr verify, Schnorr sign and public key derivation against direct libsecp256k1 calls
// doing the same work, the BIP-39 seed against OpenSSL's PBKDF2-HMAC-SHA512, and the NIP-06
// BIP-32 path. Compare the paired figures; run with --benchmark_enable_random_interleaving.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdlib>
#include <cstring>

#include "nostr_common.h"
#include "nostr_secp256k1.h"
#include "utils.h"

namespace {

// Nonzero and below the secp256k1 group order (which begins 0xff, this 0xb7), as
// secp256k1_ec_seckey_verify demands.
constexpr unsigned char SECKEY[32] = {
    0xb7, 0xe1, 0x51, 0x62, 0x8a, 0xed, 0x2a, 0x6a, 0xbf, 0x71, 0x58, 0x80, 0x9c, 0xf4, 0xf3, 0xc7,
    0x62, 0xe7, 0x16, 0x0f, 0x38, 0xb4, 0xda, 0x56, 0xa7, 0x84, 0xd9, 0x04, 0x51, 0x90, 0xcf, 0xef};
constexpr unsigned char MSG[32] = {0x24, 0x3f, 0x6a, 0x88, 0x85, 0xa3, 0x08, 0xd3, 0x13, 0x19, 0x8a,
                                   0x2e, 0x03, 0x70, 0x73, 0x44, 0xa4, 0x09, 0x38, 0x22, 0x29, 0x9f,
                                   0x31, 0xd0, 0x08, 0x2e, 0xfa, 0x98, 0xec, 0x4e, 0x6c, 0x89};
constexpr char MNEMONIC[] =
    "leader monkey parrot ring guide accident before fence cannon height naive bean";
// Spelled out again inside SALT in BM_Bip39ToSeed_OpenSslPbkdf2: change both together, or the pair
// hashes different salts.
constexpr char PASSPHRASE[] = "TREZOR";

// The library's context and a reference context made the same way, for the direct calls.
struct bench_setup_t {
    secp256k1_context* ref = nullptr;
    // Made once over MSG, so both verify benchmarks check the same signature.
    unsigned char sig[64];
    // One public key parsed into each library's own form ahead of time, which keeps parsing out of
    // the timed loops.
    nostr_secp256k1_xonly_pubkey nostr_pub;
    secp256k1_xonly_pubkey ref_pub;
};

// The local static is built on the first call and shared by every later one. Benchmarks call this
// before their loop, so the set-up is not timed. The context lives until the process exits.
const bench_setup_t& setup() {
    static bench_setup_t s = [] {
        bench_setup_t b;
        if (nostr_init() != NOSTR_SUCCESS) std::abort();
        b.ref = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
        unsigned char seed[32];
        // Randomizing blinds the context's secret-key multiplications and leaves their results
        // unchanged.
        if (nostr_secp256k1_get_random_bytes(seed, sizeof seed) != 1 ||
            secp256k1_context_randomize(b.ref, seed) != 1) {
            std::abort();
        }
        unsigned char pub32[32];
        // Two conventions meet here: these first two calls return 0 on success, the parse calls 1.
        // The order matters too, as pub32 is filled by the second call and read by the last two.
        if (nostr_schnorr_sign(SECKEY, MSG, b.sig) != 0 ||
            nostr_ec_public_key_from_private_key(SECKEY, pub32) != 0 ||
            nostr_secp256k1_xonly_pubkey_parse(&b.nostr_pub, pub32) != 1 ||
            secp256k1_xonly_pubkey_parse(b.ref, &b.ref_pub, pub32) != 1) {
            std::abort();
        }
        return b;
    }();
    return s;
}

void BM_SchnorrVerify_Nostr(benchmark::State& state) {
    const auto& s = setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_secp256k1_schnorrsig_verify(s.sig, MSG, &s.nostr_pub));
    }
}

void BM_SchnorrVerify_Libsecp256k1(benchmark::State& state) {
    const auto& s = setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(s.ref, s.sig, MSG, 32, &s.ref_pub));
    }
}

void BM_SchnorrSign_Nostr(benchmark::State& state) {
    // Called for nostr_init alone; the returned reference is not needed.
    setup();
    unsigned char sig[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_schnorr_sign(SECKEY, MSG, sig));
        // DoNotOptimize covers only the return value; this makes the compiler treat the bytes
        // written to sig as observed.
        benchmark::ClobberMemory();
    }
}

// The same steps as nostr_schnorr_sign: key check, key pair, signature without aux data.
void BM_SchnorrSign_Libsecp256k1(benchmark::State& state) {
    const auto& s = setup();
    unsigned char sig[64];
    for (auto _ : state) {
        // Rebuilt in each iteration, because the key pair's creation is part of the cost being
        // compared.
        secp256k1_keypair pair;
        int ok = secp256k1_ec_seckey_verify(s.ref, SECKEY);
        // &= does not short-circuit, so every step runs, and a single 0 leaves ok at 0.
        ok &= secp256k1_keypair_create(s.ref, &pair, SECKEY);
        ok &= secp256k1_schnorrsig_sign32(s.ref, sig, MSG, &pair, nullptr);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
}

void BM_PublicKey_Nostr(benchmark::State& state) {
    setup();
    unsigned char pub[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_ec_public_key_from_private_key(SECKEY, pub));
        benchmark::ClobberMemory();
    }
}

// The same steps as nostr_ec_public_key_from_private_key: check, create, serialise, copy x.
void BM_PublicKey_Libsecp256k1(benchmark::State& state) {
    const auto& s = setup();
    unsigned char pub[32];
    for (auto _ : state) {
        secp256k1_pubkey point;
        unsigned char compressed[33];
        // In and out: the buffer's capacity on entry, the bytes written on return, hence set
        // afresh each time.
        size_t len = sizeof compressed;
        int ok = secp256k1_ec_seckey_verify(s.ref, SECKEY);
        ok &= secp256k1_ec_pubkey_create(s.ref, &point, SECKEY);
        ok &=
            secp256k1_ec_pubkey_serialize(s.ref, compressed, &len, &point, SECP256K1_EC_COMPRESSED);
        // A compressed point is a parity byte (0x02 or 0x03) followed by the 32 bytes of x; + 1
        // skips the parity.
        std::memcpy(pub, compressed + 1, 32);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
}

void BM_Bip39ToSeed_Nostr(benchmark::State& state) {
    unsigned char seed[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_bip39_mnemonic_to_seed(MNEMONIC, PASSPHRASE, seed, 64));
        benchmark::ClobberMemory();
    }
}

// OpenSSL's PBKDF2 with the inputs the seed uses: the mnemonic, "mnemonic" + passphrase.
void BM_Bip39ToSeed_OpenSslPbkdf2(benchmark::State& state) {
    constexpr char SALT[] = "mnemonicTREZOR";
    unsigned char seed[64];
    for (auto _ : state) {
        // sizeof counts the terminating NUL, which must not be hashed: SALT gives 15 - 1 = 14
        // bytes. BIP-39 sets the 2048 rounds and the 64-byte output.
        benchmark::DoNotOptimize(PKCS5_PBKDF2_HMAC(
            MNEMONIC, int(sizeof MNEMONIC - 1), reinterpret_cast<const unsigned char*>(SALT),
            int(sizeof SALT - 1), 2048, EVP_sha512(), 64, seed));
        benchmark::ClobberMemory();
    }
}

// NIP-06: m/44'/1237'/0'/0/0 from a master key.
void BM_Bip32DerivePath_Nip06(benchmark::State& state) {
    setup();
    unsigned char seed[64];
    nostr_bip32_key master, key;
    // Seed and master key are made before the loop, so only the path derivation is timed.
    if (nostr_bip39_mnemonic_to_seed(MNEMONIC, nullptr, seed, 64) != 0 ||
        nostr_bip32_key_from_seed(seed, 64, &master) != 0) {
        state.SkipWithError("no master key");
        return;
    }
    // The top bit marks a hardened step: 44 becomes 0x8000002c. The last two steps are plain, and
    // each needs the parent's public key, a point multiplication that hardened steps do without.
    const uint32_t path[] = {0x80000000u | 44, 0x80000000u | 1237, 0x80000000u, 0, 0};
    for (auto _ : state) {
        // The 5 is the number of entries in path and must change with it.
        benchmark::DoNotOptimize(nostr_bip32_derive_path(&master, path, 5, &key));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_SchnorrVerify_Nostr);
BENCHMARK(BM_SchnorrVerify_Libsecp256k1);
BENCHMARK(BM_SchnorrSign_Nostr);
BENCHMARK(BM_SchnorrSign_Libsecp256k1);
BENCHMARK(BM_PublicKey_Nostr);
BENCHMARK(BM_PublicKey_Libsecp256k1);
// Reported in microseconds; the registrations above keep the default, nanoseconds.
BENCHMARK(BM_Bip39ToSeed_Nostr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bip39ToSeed_OpenSslPbkdf2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bip32DerivePath_Nip06)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
