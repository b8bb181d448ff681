// SHA-256 (FIPS 180-4): one-shot, streaming and over a file. The portable block function
// sha256_transform lives here (its round constants K are in sha256_internal.h); the SHA-NI
// block function is in sha256_shani.cpp and is chosen with cpuid at first use.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "secure_zero.h"
#include "sha256_internal.h"
#include "utils.h"

namespace ostrel::internal {

namespace {

// Needs n from 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit value.
// The callers below pass constants from 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
// The two small sigmas feed the message expansion, the two big ones the rounds. Their last term is
// a plain shift, not a rotation, so bits drop out there.
inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Picks bit by bit: where x has a 1 the result is z ^ y ^ z = y, where it has a 0 the result is z.
inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// In this form the compiler reuses x ^ y of one round as y ^ z of the next.
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return y ^ ((x ^ y) & (y ^ z)); }

// One round with the working variables named by position; the caller rotates the names.
#define OSTREL_SHA256_ROUND(a, b, c, d, e, f, g, h, i, wi)                 \
    do {                                                                   \
        const uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + K[i] + (wi); \
        const uint32_t t2 = big_sigma0(a) + maj(a, b, c);                  \
        d += t1;                                                           \
        h = t1 + t2;                                                       \
    } while (0)

// Instead of moving eight variables after each round, the argument list shifts by one place. After
// eight rounds the names are back where they began, so uses can follow each other directly. W
// names a macro giving the word for 0 to 7; the round expands it exactly once, which matters
// because OSTREL_WX modifies the ring.
#define OSTREL_SHA256_EIGHT(i, W)                               \
    OSTREL_SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W(0)); \
    OSTREL_SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W(1)); \
    OSTREL_SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W(2)); \
    OSTREL_SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W(3)); \
    OSTREL_SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W(4)); \
    OSTREL_SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W(5)); \
    OSTREL_SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W(6)); \
    OSTREL_SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W(7))

// The process-wide choice of block function; automatic means not yet decided. Relaxed order is
// enough because no other data is published through it.
std::atomic<sha256_path> g_path{sha256_path::automatic};

// Threads that meet automatic together may each run the detection, but they reach the same answer,
// so the repeated store is harmless. Never returns automatic.
sha256_path resolve_path() {
    sha256_path p = g_path.load(std::memory_order_relaxed);
    if (p == sha256_path::automatic) {
        p = sha256_shani_supported() ? sha256_path::shani : sha256_path::portable;
        g_path.store(p, std::memory_order_relaxed);
    }
    return p;
}

}  // namespace

const uint32_t SHA256_IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Folds one 64-byte block into state, in place. The block may be unaligned, as its words are read
// from bytes in big-endian order.
void sha256_transform(uint32_t state[8], const uint8_t block[64]) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    // Rounds 0-15 use the message words; later rounds expand them in a 16-word ring.
#define OSTREL_W0(j) w[j]
#define OSTREL_W1(j) w[8 + (j)]
    OSTREL_SHA256_EIGHT(0, OSTREL_W0);
    OSTREL_SHA256_EIGHT(8, OSTREL_W1);
#undef OSTREL_W0
#undef OSTREL_W1
// Slot base + j still holds the word from 16 rounds ago, and the sum turns it into the current
// one. Modulo 16, offsets 14, 9 and 1 reach back 2, 7 and 15 words: with base 8 and j = 3, slot 11
// takes from slots 9, 4 and 12.
#define OSTREL_WX(j)                                                                              \
    (w[(base + (j)) & 15] += small_sigma1(w[(base + (j) + 14) & 15]) + w[(base + (j) + 9) & 15] + \
                             small_sigma0(w[(base + (j) + 1) & 15]))
    // Three passes, i = 16, 32 and 48, each replacing the whole ring once. The rounds must run in
    // order, since later words are built from those just written.
    for (int i = 16; i < 64; i += 16) {
        {
            const int base = 0;
            OSTREL_SHA256_EIGHT(i, OSTREL_WX);
        }
        {
            const int base = 8;
            OSTREL_SHA256_EIGHT(i + 8, OSTREL_WX);
        }
    }
#undef OSTREL_WX

    // Adding the old state to the result makes the block function one-way; without it the rounds
    // could be run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) sha256_transform(state, data + 64 * i);
}

// With zero blocks it returns before touching data or settling the path.
void sha256_blocks(uint32_t state[8], const uint8_t* data, size_t blocks) {
    if (blocks == 0) return;
    if (resolve_path() == sha256_path::shani) {
        sha256_transform_shani(state, data, blocks);
    } else {
        sha256_blocks_portable(state, data, blocks);
    }
}

// A refused request leaves the earlier choice in force. Passing automatic makes the next hash
// detect again.
bool sha256_select_path(sha256_path path) {
    if (path == sha256_path::shani && !sha256_shani_supported()) return false;
    g_path.store(path, std::memory_order_relaxed);
    return true;
}

sha256_path sha256_active_path() { return resolve_path(); }

}  // namespace ostrel::internal

using namespace ostrel::internal;

namespace {

void write_digest(const uint32_t state[8], unsigned char* digest) {
    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, state[i]);
}

}  // namespace

// Whole blocks are hashed in place and only the tail is copied. The digest is written after the
// last read of data, so the two may overlap. A null data pointer is refused even when len is 0.
extern "C" int nostr_sha256(const unsigned char* data, size_t len, unsigned char* digest) {
    if (data == nullptr || digest == nullptr) return -1;
    uint32_t state[8];
    std::memcpy(state, SHA256_IV, sizeof state);
    const size_t full = len / 64;
    sha256_blocks(state, data, full);

    const size_t rest = len - full * 64;
    uint8_t block[128] = {};
    if (rest) std::memcpy(block, data + full * 64, rest);
    block[rest] = 0x80;
    // The 0x80 byte and the 8-byte bit length need 9 bytes after the rest: 55 + 9 = 64 still fits
    // one block, 56 needs a second.
    const size_t tail = rest >= 56 ? 128 : 64;
    store_be64(block + tail - 8, uint64_t(len) * 8);
    sha256_blocks(state, block, tail / 64);
    write_digest(state, digest);
    secure_zero(block, sizeof block);
    secure_zero(state, sizeof state);  // the digest itself, which may be an HMAC key
    return 0;
}

extern "C" int nostr_sha256_init(nostr_sha256_ctx* ctx) {
    if (ctx == nullptr) return -1;
    std::memcpy(ctx->state, SHA256_IV, sizeof ctx->state);
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->bit_count = 0;
    ctx->buffer_len = 0;
    return 0;
}

// Between calls buffer_len stays below 64 and bit_count covers only the blocks already compressed;
// the final step adds the buffered bytes. Null data is an error even for len 0, so
// sha256_hash::update skips empty pieces.
extern "C" int nostr_sha256_update(nostr_sha256_ctx* ctx, const unsigned char* data, size_t len) {
    if (ctx == nullptr || data == nullptr) return -1;
    if (ctx->buffer_len >= 64) return -1;  // not a hashing state (corrupted context)
    // A partial block is topped up first; whole blocks are then hashed where they lie.
    if (ctx->buffer_len > 0) {
        // With 60 bytes buffered and 10 arriving, 4 complete the block and the other 6 start the
        // next one.
        const size_t take = len < 64 - ctx->buffer_len ? len : size_t(64 - ctx->buffer_len);
        std::memcpy(ctx->buffer + ctx->buffer_len, data, take);
        ctx->buffer_len += take;
        data += take;
        len -= take;
        // Must return here while the block is incomplete, because the code below sets buffer_len
        // afresh and would lose the buffered bytes.
        if (ctx->buffer_len < 64) return 0;
        sha256_blocks(ctx->state, ctx->buffer, 1);
        ctx->bit_count += 512;
        ctx->buffer_len = 0;
    }
    const size_t blocks = len / 64;
    sha256_blocks(ctx->state, data, blocks);
    ctx->bit_count += uint64_t(blocks) * 512;
    len -= blocks * 64;
    if (len > 0) std::memcpy(ctx->buffer, data + blocks * 64, len);
    ctx->buffer_len = len;
    return 0;
}

extern "C" int nostr_sha256_final(nostr_sha256_ctx* ctx, unsigned char* digest) {
    if (ctx == nullptr || digest == nullptr) return -1;
    if (ctx->buffer_len >= 64) return -1;  // not a hashing state (corrupted context)
    // For a 70-byte message this is 512 + 8 * 6 = 560 bits. Padding is not counted.
    const uint64_t total_bits = ctx->bit_count + 8 * ctx->buffer_len;
    size_t n = ctx->buffer_len;
    ctx->buffer[n++] = 0x80;
    // n already includes the 0x80 byte. With 55 bytes buffered n is 56 and the length still fits;
    // with 56 it does not, so this block is zero-filled and hashed, and the length goes into
    // another.
    if (n > 56) {
        std::memset(ctx->buffer + n, 0, 64 - n);
        sha256_blocks(ctx->state, ctx->buffer, 1);
        n = 0;
    }
    // The buffer may still hold bytes of an earlier block past n, so the gap has to be cleared.
    std::memset(ctx->buffer + n, 0, 56 - n);
    store_be64(ctx->buffer + 56, total_bits);
    sha256_blocks(ctx->state, ctx->buffer, 1);
    write_digest(ctx->state, digest);
    // The wipe leaves zeros, not the initial hash values, so the context needs nostr_sha256_init
    // before another message.
    secure_zero(ctx, sizeof *ctx);
    return 0;
}

extern "C" int nostr_sha256_file_stream(const char* path, unsigned char* digest) {
    if (path == nullptr || digest == nullptr) return -1;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return -1;
    nostr_sha256_ctx ctx;
    nostr_sha256_init(&ctx);
    // 4096 is 64 whole blocks, so a full read is hashed straight from chunk and leaves nothing in
    // the context's buffer.
    unsigned char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (nostr_sha256_update(&ctx, chunk, got) != 0) {
            std::fclose(file);
            return -1;
        }
    }
    std::fclose(file);
    return nostr_sha256_final(&ctx, digest);
}
