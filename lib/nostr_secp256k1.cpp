// The process-wide secp256k1 context, random bytes from the kernel, and the thin layer over
// libsecp256k1 that passes that context to every call.
#include "nostr_secp256k1.h"

#include <fcntl.h>
#include <secp256k1.h>
#include <unistd.h>

#include <cstring>

namespace {

// Only nostr_secp256k1_context_create sets it; only destruction or a failed creation clears it.
secp256k1_context* g_ctx = nullptr;

constexpr size_t SEED_SIZE = 32;

}  // namespace

extern "C" int nostr_secp256k1_get_random_bytes(unsigned char* buf, size_t len) {
    if (buf == nullptr || len == 0) return 0;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // One read: a short read is a failure, never continued.
    const ssize_t got = read(fd, buf, len);
    close(fd);
    return got >= 0 && static_cast<size_t>(got) == len ? 1 : 0;
}

extern "C" int nostr_secp256k1_context_create(void) {
    if (g_ctx != nullptr) return 1;
    g_ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    if (g_ctx == nullptr) return 0;
    unsigned char seed[SEED_SIZE];
    const bool seeded = nostr_secp256k1_get_random_bytes(seed, sizeof seed) == 1 &&
                        secp256k1_context_randomize(g_ctx, seed) == 1;
    std::memset(seed, 0, sizeof seed);
    if (!seeded) {
        secp256k1_context_destroy(g_ctx);
        g_ctx = nullptr;
        return 0;
    }
    return 1;
}

extern "C" void nostr_secp256k1_context_destroy(void) {
    if (g_ctx == nullptr) return;
    secp256k1_context_destroy(g_ctx);
    g_ctx = nullptr;
}
