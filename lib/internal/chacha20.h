// ChaCha20 of RFC 8439 (256-bit key, 96-bit nonce, 32-bit block counter), portable 32-bit code.
// Internal to the library: NIP-44 uses it, and the tests and benchmarks include this header by
// a relative path. Nothing here is exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::internal {

// One 64-byte key-stream block for the given key, nonce and block counter.
void chacha20_block(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                    uint8_t out[64]) noexcept;

// out = in XOR key stream, starting at block `counter`; in and out may be the same buffer (not
// otherwise overlapping). The counter wraps after 2^32 blocks as the cipher defines it; callers
// keep len below 256 GiB per nonce.
void chacha20_xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                  const uint8_t* in, uint8_t* out, size_t len) noexcept;

}  // namespace ostrel::internal
