// Internals of SHA-256: the round constants, the block functions and the choice between the
// portable and the SHA-NI path. Shared by lib/utils/*.cpp, the tests and the benchmarks (which
// link the static library and include this header by a relative path); nothing here is
// exported from the shared library. SHA-512 has sha512_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::internal {

// The round constants of SHA-256, shared by both block functions (aligned for SSE loads).
alignas(16) inline constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// ---- SHA-256 block functions ----

// Portable FIPS 180-4 block function: one 64-byte block into state.
void sha256_transform(uint32_t state[8], const uint8_t block[64]);
// Portable path over `blocks` consecutive 64-byte blocks.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks);
// x86 SHA-NI path over `blocks` consecutive blocks. Call only when sha256_shani_supported().
void sha256_transform_shani(uint32_t state[8], const uint8_t* data, size_t blocks);
// True when the CPU has the SHA extensions (and SSSE3/SSE4.1) and the build has the path.
bool sha256_shani_supported();

// The block function the library uses: chosen with cpuid at first use.
void sha256_blocks(uint32_t state[8], const uint8_t* data, size_t blocks);

// For tests and benchmarks: pin the path. Returns false (and changes nothing) when the
// requested path is not available on this CPU.
enum class sha256_path { automatic, portable, shani };
bool sha256_select_path(sha256_path path);
// The path currently in use (after automatic selection: portable or shani).
sha256_path sha256_active_path();

// The SHA-256 initial hash value.
extern const uint32_t SHA256_IV[8];

}  // namespace ostrel::internal
