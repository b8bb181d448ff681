// The process-wide secp256k1 context, random bytes from the kernel, and the thin layer over
// libsecp256k1 that passes that context to every call.
#include "nostr_secp256k1.h"

#include <errno.h>
#include <fcntl.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include "secure_zero.h"

namespace {

// Only nostr_secp256k1_context_create sets it; only destruction or a failed creation clears it.
secp256k1_context* g_ctx = nullptr;

constexpr size_t SEED_SIZE = 32;

// Our records are byte images of libsecp256k1's; the conversions below rely on equal sizes.
static_assert(sizeof(nostr_secp256k1_pubkey) == sizeof(secp256k1_pubkey));
static_assert(sizeof(nostr_secp256k1_xonly_pubkey) == sizeof(secp256k1_xonly_pubkey));
static_assert(sizeof(nostr_secp256k1_keypair) == sizeof(secp256k1_keypair));

// Byte-copy conversions between a record of ours and libsecp256k1's (either direction).
template <typename To, typename From>
To convert_record(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

template <typename To, typename From>
void store_record(To* to, const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    std::memcpy(to, &from, sizeof *to);
}

}  // namespace

namespace {

// The state of a read from the kernel's generator.
enum class random_result { filled, failed, no_syscall };

// getrandom(2) from the urandom source, continued after short reads and EINTR (a read of more
// than 256 bytes may be cut short by a signal). no_syscall only for a kernel without the call.
random_result random_from_syscall(unsigned char* buf, size_t len) noexcept {
    while (len > 0) {
        const ssize_t got = getrandom(buf, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == ENOSYS ? random_result::no_syscall : random_result::failed;
        }
        buf += got;
        len -= static_cast<size_t>(got);
    }
    return random_result::filled;
}

// The device, for kernels older than getrandom (3.17): needs a free descriptor.
random_result random_from_device(unsigned char* buf, size_t len) noexcept {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return random_result::failed;
    while (len > 0) {
        const ssize_t got = read(fd, buf, len);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        buf += got;
        len -= static_cast<size_t>(got);
    }
    close(fd);
    return len == 0 ? random_result::filled : random_result::failed;
}

}  // namespace

extern "C" int nostr_secp256k1_get_random_bytes(unsigned char* buf, size_t len) {
    if (buf == nullptr || len == 0) return 0;
    random_result result = random_from_syscall(buf, len);
    if (result == random_result::no_syscall) result = random_from_device(buf, len);
    return result == random_result::filled ? 1 : 0;
}

extern "C" int nostr_secp256k1_context_create(void) {
    if (g_ctx != nullptr) return 1;
    // Since libsecp256k1 0.2 every context signs and verifies; the SIGN and VERIFY flags are
    // deprecated and mean the same as NONE.
    g_ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (g_ctx == nullptr) return 0;
    unsigned char seed[SEED_SIZE];
    const bool seeded = nostr_secp256k1_get_random_bytes(seed, sizeof seed) == 1 &&
                        secp256k1_context_randomize(g_ctx, seed) == 1;
    ostrel::internal::secure_zero(seed, sizeof seed);  // a memset here would be a dead store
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

// ---- the layer: g_ctx supplied, pointers checked before libsecp256k1 sees them ----
// libsecp256k1 aborts on a null argument, so every required pointer is tested here first.
// Records are filled through a temporary and copied out only on success.

extern "C" int nostr_secp256k1_ec_seckey_verify(const unsigned char* seckey) {
    if (g_ctx == nullptr || seckey == nullptr) return 0;
    return secp256k1_ec_seckey_verify(g_ctx, seckey);
}

extern "C" int nostr_secp256k1_ec_pubkey_create(nostr_secp256k1_pubkey* pubkey,
                                                const unsigned char* seckey) {
    if (g_ctx == nullptr || pubkey == nullptr || seckey == nullptr) return 0;
    secp256k1_pubkey tmp;
    if (secp256k1_ec_pubkey_create(g_ctx, &tmp, seckey) != 1) return 0;
    store_record(pubkey, tmp);
    return 1;
}

extern "C" int nostr_secp256k1_keypair_create(nostr_secp256k1_keypair* keypair,
                                              const unsigned char* seckey) {
    if (g_ctx == nullptr || keypair == nullptr || seckey == nullptr) return 0;
    secp256k1_keypair tmp;
    const int ok = secp256k1_keypair_create(g_ctx, &tmp, seckey);
    if (ok == 1) store_record(keypair, tmp);
    ostrel::internal::secure_zero(&tmp, sizeof tmp);  // holds the secret key
    return ok == 1 ? 1 : 0;
}

extern "C" int nostr_secp256k1_keypair_xonly_pub(nostr_secp256k1_xonly_pubkey* pubkey,
                                                 const nostr_secp256k1_keypair* keypair) {
    if (g_ctx == nullptr || pubkey == nullptr || keypair == nullptr) return 0;
    secp256k1_keypair pair = convert_record<secp256k1_keypair>(*keypair);
    secp256k1_xonly_pubkey tmp;
    const int ok = secp256k1_keypair_xonly_pub(g_ctx, &tmp, nullptr, &pair);
    ostrel::internal::secure_zero(&pair, sizeof pair);
    if (ok != 1) return 0;
    store_record(pubkey, tmp);
    return 1;
}

extern "C" int nostr_secp256k1_xonly_pubkey_parse(nostr_secp256k1_xonly_pubkey* pubkey,
                                                  const unsigned char* input32) {
    if (g_ctx == nullptr || pubkey == nullptr || input32 == nullptr) return 0;
    secp256k1_xonly_pubkey tmp;
    if (secp256k1_xonly_pubkey_parse(g_ctx, &tmp, input32) != 1) return 0;
    store_record(pubkey, tmp);
    return 1;
}

extern "C" int nostr_secp256k1_xonly_pubkey_serialize(unsigned char* output32,
                                                      const nostr_secp256k1_xonly_pubkey* pubkey) {
    if (g_ctx == nullptr || output32 == nullptr || pubkey == nullptr) return 0;
    const auto key = convert_record<secp256k1_xonly_pubkey>(*pubkey);
    return secp256k1_xonly_pubkey_serialize(g_ctx, output32, &key);
}

extern "C" int nostr_secp256k1_schnorrsig_sign32(unsigned char* sig64, const unsigned char* msg32,
                                                 const nostr_secp256k1_keypair* keypair,
                                                 const unsigned char* aux_rand32) {
    if (g_ctx == nullptr || sig64 == nullptr || msg32 == nullptr || keypair == nullptr) return 0;
    secp256k1_keypair pair = convert_record<secp256k1_keypair>(*keypair);
    const int ok = secp256k1_schnorrsig_sign32(g_ctx, sig64, msg32, &pair, aux_rand32);
    ostrel::internal::secure_zero(&pair, sizeof pair);
    return ok;
}

extern "C" int nostr_secp256k1_schnorrsig_verify(const unsigned char* sig64,
                                                 const unsigned char* msg32,
                                                 const nostr_secp256k1_xonly_pubkey* pubkey) {
    if (g_ctx == nullptr || sig64 == nullptr || msg32 == nullptr || pubkey == nullptr) return 0;
    const auto key = convert_record<secp256k1_xonly_pubkey>(*pubkey);
    return secp256k1_schnorrsig_verify(g_ctx, sig64, msg32, 32, &key);
}

extern "C" int nostr_secp256k1_ec_pubkey_serialize_compressed(
    unsigned char* output33, const nostr_secp256k1_pubkey* pubkey) {
    if (g_ctx == nullptr || output33 == nullptr || pubkey == nullptr) return 0;
    const auto key = convert_record<secp256k1_pubkey>(*pubkey);
    size_t len = 33;
    return secp256k1_ec_pubkey_serialize(g_ctx, output33, &len, &key, SECP256K1_EC_COMPRESSED);
}

extern "C" int nostr_secp256k1_ec_seckey_tweak_add(unsigned char* seckey,
                                                   const unsigned char* tweak32) {
    if (g_ctx == nullptr || seckey == nullptr || tweak32 == nullptr) return 0;
    return secp256k1_ec_seckey_tweak_add(g_ctx, seckey, tweak32);
}

extern "C" int nostr_secp256k1_ec_pubkey_parse(nostr_secp256k1_pubkey* pubkey,
                                               const unsigned char* input, size_t inputlen) {
    if (g_ctx == nullptr || pubkey == nullptr || input == nullptr) return 0;
    secp256k1_pubkey tmp;
    if (secp256k1_ec_pubkey_parse(g_ctx, &tmp, input, inputlen) != 1) return 0;
    store_record(pubkey, tmp);
    return 1;
}

extern "C" int nostr_secp256k1_ecdh(unsigned char* output, const nostr_secp256k1_pubkey* pubkey,
                                    const unsigned char* seckey,
                                    nostr_secp256k1_ecdh_hash_function hashfp, void* data) {
    if (g_ctx == nullptr || output == nullptr || pubkey == nullptr || seckey == nullptr) return 0;
    const auto key = convert_record<secp256k1_pubkey>(*pubkey);
    return secp256k1_ecdh(g_ctx, output, &key, seckey, hashfp, data);
}
