// Internals of SHA-512: the block function and its builds, finishing over a prefix state, and
// a streaming state that the HMAC and PBKDF2 code feed without copying their input. Shared
// like sha256_internal.h; nothing here is exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::internal {

// FIPS 180-4 block function: one 128-byte block into state. Portable C++; on x86-64 the message
// schedule runs two words at a time in SSE registers (baseline x86-64), compiled a second time
// with AVX and BMI2 for CPUs that have them (cpuid at first use).
void sha512_transform(uint64_t state[8], const uint8_t block[128]);
// The same block function over a block already loaded as 16 big-endian words.
void sha512_transform_words(uint64_t state[8], const uint64_t w[16]);

// For tests and benchmarks: pin the SHA-512 path. scalar is plain C++ (the only path off
// x86-64). Returns false (and changes nothing) when the path is not available here.
enum class sha512_path { automatic, scalar, sse2, avx_bmi2 };
bool sha512_path_supported(sha512_path path);
bool sha512_select_path(sha512_path path);

// Finishes a SHA-512 computation whose state has already absorbed `prefix_bytes` bytes (a
// multiple of 128): absorbs data and the padding; the digest is then the eight state words.
void sha512_finish(uint64_t state[8], uint64_t prefix_bytes, const uint8_t* data, size_t len);

// The SHA-512 initial hash value.
extern const uint64_t SHA512_IV[8];

// A streaming SHA-512 computation. Whole blocks of the input are hashed where they lie; only
// a partial block is buffered.
struct sha512_stream_t {
    uint64_t state[8];
    uint8_t buffer[128];
    uint64_t absorbed;  // bytes already in state, a multiple of 128
    size_t buffer_len;  // 0..127
};

// Starts from the initial value.
void sha512_stream_init(sha512_stream_t* stream) noexcept;
// Starts from a state that has absorbed prefix_bytes (a multiple of 128) bytes already.
void sha512_stream_resume(sha512_stream_t* stream, const uint64_t state[8],
                          uint64_t prefix_bytes) noexcept;
void sha512_stream_update(sha512_stream_t* stream, const uint8_t* data, size_t len) noexcept;
// Writes the 64-byte digest and wipes the stream.
void sha512_stream_final(sha512_stream_t* stream, uint8_t digest[64]) noexcept;

}  // namespace ostrel::internal
