// Hash and key-derivation benchmarks against OpenSSL's libcrypto, measured in the same run:
// SHA-256 over 64 KiB (SHA-NI and portable paths), SHA-512 over 64 KiB (the path chosen on
// this CPU, and the other builds for reference), and
// HMAC-SHA256/512 over a BIP-32-sized message (37 bytes) and over 1 KiB, and
// PBKDF2-HMAC-SHA512 with 2048 iterations and 64 bytes of output (one BIP-39 seed).
// After the usual table the program prints each figure's ratio to OpenSSL (above 1: faster).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../lib/internal/sha256_internal.h"
#include "../lib/internal/sha512_internal.h"
#include "ratio_reporter.h"
#include "utils.h"

namespace {

using ostrel::internal::sha256_path;

// Each benchmark repeats one digest, MAC or key derivation over fixed input, and main pairs the
// library's names with OpenSSL's for the ratios. The digest and HMAC runs share one 64 KiB buffer
// and report bytes processed; the PBKDF2 runs report time alone. A chosen SHA path stays in force
// after the call that selects it, so the path helpers go back to automatic when they finish, or
// later benchmarks would run on the wrong build.
constexpr size_t BUF = 64 * 1024;

const std::vector<unsigned char>& input() {
    // Filled on the first call and then shared. Callers take the reference before their timed
    // loop, so the fill is never measured.
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> v(BUF);
        // The product is shifted before the cast keeps its low byte: i = 0 gives 0, and i = 1
        // gives 2654435761 >> 13 = 324027, whose low byte is 187. The contents are the same in
        // every run.
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
        return v;
    }();
    return data;
}

void sha256_path_bench(benchmark::State& state, sha256_path path) {
    // An unavailable path is reported as an error and returns before the loop, so no other path's
    // speed appears under this name.
    if (!ostrel::internal::sha256_select_path(path)) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    const auto& in = input();
    unsigned char d[32];
    for (auto _ : state) {
        nostr_sha256(in.data(), in.size(), d);
        benchmark::DoNotOptimize(d);
    }
    // Set after the loop, when the iteration count is final: 1000 iterations count as 65,536,000
    // bytes, from which the library derives bytes per second.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    ostrel::internal::sha256_select_path(sha256_path::automatic);
}

void BM_Sha256_ShaNi(benchmark::State& state) { sha256_path_bench(state, sha256_path::shani); }
void BM_Sha256_Portable(benchmark::State& state) {
    sha256_path_bench(state, sha256_path::portable);
}

void openssl_digest_bench(benchmark::State& state, const char* name) {
    // Fetched once outside the loop so that the algorithm lookup is not timed. The fetched object
    // is owned here and needs the EVP_MD_free below.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    const auto& in = input();
    // EVP_MAX_MD_SIZE has room for either digest; len receives the actual size, 32 or 64.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), d, &len, md, nullptr);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    EVP_MD_free(md);
}

void BM_OpenSSL_Sha256(benchmark::State& state) { openssl_digest_bench(state, "SHA256"); }
void BM_OpenSSL_Sha512(benchmark::State& state) { openssl_digest_bench(state, "SHA512"); }

// Measures whatever path is selected at the time; choosing and restoring it is left to
// sha512_path_bench.
void sha512_run(benchmark::State& state) {
    const auto& in = input();
    unsigned char d[64];
    for (auto _ : state) {
        nostr_sha512(in.data(), in.size(), d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

using ostrel::internal::sha512_path;
void sha512_path_bench(benchmark::State& state, sha512_path path) {
    if (!ostrel::internal::sha512_select_path(path)) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    sha512_run(state);
    ostrel::internal::sha512_select_path(sha512_path::automatic);
}
// The path the library picks on this CPU, then each build on its own.
void BM_Sha512(benchmark::State& state) { sha512_path_bench(state, sha512_path::automatic); }
void BM_Sha512_Sse2(benchmark::State& state) { sha512_path_bench(state, sha512_path::sse2); }
void BM_Sha512_Scalar(benchmark::State& state) { sha512_path_bench(state, sha512_path::scalar); }

// HMAC over the first `len` bytes of the input with a 32-byte key (a chain code's size).
template <int (*mac_fn)(const unsigned char*, size_t, const unsigned char*, size_t, unsigned char*)>
void hmac_bench(benchmark::State& state) {
    const auto& in = input();
    // The length must stay within the 64 KiB input; the registrations pass 37 and 1024.
    const size_t len = size_t(state.range(0));
    // Sized for the SHA-512 tag; the SHA-256 one fills only the first 32 bytes.
    unsigned char mac[64];
    for (auto _ : state) {
        // The key is bytes 1024 to 1055, just past the longest registered message (bytes 0 to
        // 1023), so key and message never overlap.
        mac_fn(in.data() + 1024, 32, in.data(), len, mac);
        benchmark::DoNotOptimize(mac);
    }
    // Only message bytes count, not the key, so the 37-byte figure mostly shows the fixed cost of
    // an HMAC.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_HmacSha256(benchmark::State& state) { hmac_bench<nostr_hmac_sha256>(state); }
void BM_HmacSha512(benchmark::State& state) { hmac_bench<nostr_hmac_sha512>(state); }

// An array rather than a pointer, so that sizeof minus 1 gives the length without the terminator:
// 93 bytes. That is below SHA-512's 128-byte block, so HMAC takes it as the key without hashing it
// first.
const char MNEMONIC[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";
// BIP-39 forms its salt from the word "mnemonic" followed by the passphrase.
const char SALT[] = "mnemonicTREZOR";

void BM_Pbkdf2Sha512_2048(benchmark::State& state) {
    unsigned char out[64];
    for (auto _ : state) {
        // 64 bytes is exactly one SHA-512 output, so PBKDF2 computes a single block of 2048
        // iterations. One byte more would need a second block and double the work.
        nostr_pbkdf2_hmac_sha512(reinterpret_cast<const unsigned char*>(MNEMONIC),
                                 sizeof MNEMONIC - 1, reinterpret_cast<const unsigned char*>(SALT),
                                 sizeof SALT - 1, 2048, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_OpenSSL_Pbkdf2Sha512_2048(benchmark::State& state) {
    unsigned char out[64];
    for (auto _ : state) {
        // Password, salt, iteration count and output size must match the benchmark above, or the
        // ratio would compare different work.
        PKCS5_PBKDF2_HMAC(MNEMONIC, sizeof MNEMONIC - 1,
                          reinterpret_cast<const unsigned char*>(SALT), sizeof SALT - 1, 2048,
                          EVP_sha512(), sizeof out, out);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_Sha256_ShaNi);
BENCHMARK(BM_Sha256_Portable);
BENCHMARK(BM_OpenSSL_Sha256);
BENCHMARK(BM_Sha512);
BENCHMARK(BM_Sha512_Sse2);
BENCHMARK(BM_Sha512_Scalar);
BENCHMARK(BM_OpenSSL_Sha512);
// The argument becomes part of the reported name, as in BM_HmacSha256/37.
BENCHMARK(BM_HmacSha256)->Arg(37)->Arg(1024);
BENCHMARK(BM_HmacSha512)->Arg(37)->Arg(1024);
BENCHMARK(BM_Pbkdf2Sha512_2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSL_Pbkdf2Sha512_2048)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Each entry names our benchmark and then its OpenSSL counterpart, spelled as registered
    // above. The HMAC runs have no counterpart here and so no entry. By the title, 1.6 GB/s
    // against 2.0 GB/s is a ratio of 0.8.
    return bench::run_with_ratios(argc, argv, "Ratio to OpenSSL (speed, ours / OpenSSL)",
                                  {{"BM_Sha256_ShaNi", "BM_OpenSSL_Sha256", 0.8},
                                   {"BM_Sha256_Portable", "BM_OpenSSL_Sha256", 0.0},
                                   {"BM_Sha512", "BM_OpenSSL_Sha512", 0.7},
                                   {"BM_Sha512_Sse2", "BM_OpenSSL_Sha512", 0.0},
                                   {"BM_Sha512_Scalar", "BM_OpenSSL_Sha512", 0.0},
                                   {"BM_Pbkdf2Sha512_2048", "BM_OpenSSL_Pbkdf2Sha512_2048", 0.8}});
}
