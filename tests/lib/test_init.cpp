// Library start-up and shut-down, the error texts and the random-byte source.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "nostr_common.h"
#include "nostr_secp256k1.h"

namespace {

// A valid secret key (the scalar 1): usable only while a context exists.
constexpr unsigned char KEY_ONE[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(LibraryInit, InitTwiceSucceedsAndKeepsWorking) {
    nostr_cleanup();
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    EXPECT_EQ(nostr_init(), NOSTR_SUCCESS);
    EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(KEY_ONE), 1);
    nostr_cleanup();
}

TEST(LibraryInit, CleanupWithoutInitOrTwiceIsHarmless) {
    nostr_cleanup();
    nostr_cleanup();
    EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(KEY_ONE), 0);
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    nostr_cleanup();
    nostr_cleanup();
    EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(KEY_ONE), 0);
}

TEST(LibraryInit, ReinitAfterCleanupRestoresOperations) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
        EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(KEY_ONE), 1);
        nostr_cleanup();
        EXPECT_EQ(nostr_secp256k1_ec_seckey_verify(KEY_ONE), 0);
    }
}

// With no file descriptor left, random bytes still come (getrandom needs none) and start-up
// succeeds. Runs in a child so the limit does not reach the other tests; the exit code names
// the failed step.
[[noreturn]] void init_without_descriptors() {
    nostr_cleanup();
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(10);
    unsigned char buf[32];
    if (nostr_secp256k1_get_random_bytes(buf, sizeof buf) != 1) _exit(11);
    if (nostr_init() != NOSTR_SUCCESS) _exit(12);
    if (nostr_secp256k1_ec_seckey_verify(KEY_ONE) != 1) _exit(13);
    _exit(0);  // skips exit handlers, which would want descriptors
}

TEST(LibraryInitDeathTest, InitSucceedsWithNoFreeDescriptor) {
    EXPECT_EXIT(init_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

// Makes getrandom(2) fail with ENOSYS in this process, as on a kernel that lacks it: a
// seccomp filter (no privileges needed after PR_SET_NO_NEW_PRIVS). False when refused.
bool hide_getrandom() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without the call the device is read: random bytes and start-up work while a descriptor is
// free, and fail (start-up leaving no context) once none is.
[[noreturn]] void init_without_getrandom() {
    nostr_cleanup();
    if (!hide_getrandom()) _exit(20);
    unsigned char buf[4096];
    if (nostr_secp256k1_get_random_bytes(buf, sizeof buf) != 1) _exit(21);
    if (nostr_init() != NOSTR_SUCCESS) _exit(22);
    nostr_cleanup();
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(23);
    if (nostr_secp256k1_get_random_bytes(buf, 32) != 0) _exit(24);
    if (nostr_init() != NOSTR_ERROR_CRYPTO_FAILED) _exit(25);
    if (nostr_secp256k1_ec_seckey_verify(KEY_ONE) != 0) _exit(26);
    _exit(0);
}

TEST(LibraryInitDeathTest, WithoutGetrandomTheDeviceIsRead) {
    EXPECT_EXIT(init_without_getrandom(), ::testing::ExitedWithCode(0), "");
}

// Every assigned code with the value that the interface fixes for it.
struct error_code_t {
    const char* name;
    int code;
    int value;
};

constexpr error_code_t ERROR_CODES[] = {
    {"SUCCESS", NOSTR_SUCCESS, 0},
    {"INVALID_INPUT", NOSTR_ERROR_INVALID_INPUT, -1},
    {"CRYPTO_FAILED", NOSTR_ERROR_CRYPTO_FAILED, -2},
    {"MEMORY_FAILED", NOSTR_ERROR_MEMORY_FAILED, -3},
    {"IO_FAILED", NOSTR_ERROR_IO_FAILED, -4},
    {"NETWORK_FAILED", NOSTR_ERROR_NETWORK_FAILED, -5},
    {"NIP04_INVALID_FORMAT", NOSTR_ERROR_NIP04_INVALID_FORMAT, -10},
    {"NIP04_DECRYPT_FAILED", NOSTR_ERROR_NIP04_DECRYPT_FAILED, -11},
    {"NIP04_BUFFER_TOO_SMALL", NOSTR_ERROR_NIP04_BUFFER_TOO_SMALL, -12},
    {"NIP44_INVALID_FORMAT", NOSTR_ERROR_NIP44_INVALID_FORMAT, -13},
    {"NIP44_DECRYPT_FAILED", NOSTR_ERROR_NIP44_DECRYPT_FAILED, -14},
    {"NIP44_BUFFER_TOO_SMALL", NOSTR_ERROR_NIP44_BUFFER_TOO_SMALL, -15},
    {"NIP05_INVALID_IDENTIFIER", NOSTR_ERROR_NIP05_INVALID_IDENTIFIER, -16},
    {"NIP05_HTTP_FAILED", NOSTR_ERROR_NIP05_HTTP_FAILED, -17},
    {"NIP05_JSON_PARSE_FAILED", NOSTR_ERROR_NIP05_JSON_PARSE_FAILED, -18},
    {"NIP05_NAME_NOT_FOUND", NOSTR_ERROR_NIP05_NAME_NOT_FOUND, -19},
    {"NIP05_PUBKEY_MISMATCH", NOSTR_ERROR_NIP05_PUBKEY_MISMATCH, -20},
    {"EVENT_INVALID_STRUCTURE", NOSTR_ERROR_EVENT_INVALID_STRUCTURE, -30},
    {"EVENT_INVALID_ID", NOSTR_ERROR_EVENT_INVALID_ID, -31},
    {"EVENT_INVALID_PUBKEY", NOSTR_ERROR_EVENT_INVALID_PUBKEY, -32},
    {"EVENT_INVALID_SIGNATURE", NOSTR_ERROR_EVENT_INVALID_SIGNATURE, -33},
    {"EVENT_INVALID_TIMESTAMP", NOSTR_ERROR_EVENT_INVALID_TIMESTAMP, -34},
    {"EVENT_INVALID_KIND", NOSTR_ERROR_EVENT_INVALID_KIND, -35},
    {"EVENT_INVALID_TAGS", NOSTR_ERROR_EVENT_INVALID_TAGS, -36},
    {"EVENT_INVALID_CONTENT", NOSTR_ERROR_EVENT_INVALID_CONTENT, -37},
};

constexpr const char* UNKNOWN = "Unknown error";

TEST(Strerror, CodesKeepTheirValues) {
    for (const auto& c : ERROR_CODES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, c.value);
    }
}

// Callers and logs match on some texts; these stay word for word.
TEST(Strerror, PinnedTexts) {
    EXPECT_STREQ(nostr_strerror(NOSTR_SUCCESS), "Success");
    EXPECT_STREQ(nostr_strerror(NOSTR_ERROR_INVALID_INPUT), "Invalid input");
    EXPECT_STREQ(nostr_strerror(NOSTR_ERROR_CRYPTO_FAILED), "Cryptographic operation failed");
    EXPECT_STREQ(nostr_strerror(NOSTR_ERROR_NIP05_NAME_NOT_FOUND),
                 "NIP-05: Name not found in .well-known");
    EXPECT_STREQ(nostr_strerror(NOSTR_ERROR_EVENT_INVALID_CONTENT), "Event has invalid content");
}

TEST(Strerror, EveryAssignedCodeHasADistinctText) {
    std::set<std::string> texts;
    for (const auto& c : ERROR_CODES) {
        SCOPED_TRACE(c.name);
        const char* text = nostr_strerror(c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, "");
        EXPECT_STRNE(text, UNKNOWN);
        EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
    }
}

TEST(Strerror, UnassignedCodesAreUnknown) {
    const int unassigned[] = {-6, -7, -8, -9, -21, -25, -29, -38, -100, 1, 2, INT_MIN, INT_MAX};
    for (int code : unassigned) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(nostr_strerror(code), UNKNOWN);
    }
}

TEST(Strerror, TextIsStatic) {
    EXPECT_EQ(nostr_strerror(-2), nostr_strerror(-2));
    EXPECT_EQ(nostr_strerror(-6), nostr_strerror(12345));
}

TEST(RandomBytes, RefusesNullBufferAndZeroLength) {
    unsigned char buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(nostr_secp256k1_get_random_bytes(nullptr, 32), 0);
    EXPECT_EQ(nostr_secp256k1_get_random_bytes(buf, 0), 0);
    for (unsigned char b : buf) EXPECT_EQ(b, 0xAA);  // a zero length writes nothing
}

TEST(RandomBytes, FillsTheWholeBufferWithoutContext) {
    nostr_cleanup();
    const size_t lengths[] = {1, 32, 4096};
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        std::string buf(len + 1, '\0');
        ASSERT_EQ(
            nostr_secp256k1_get_random_bytes(reinterpret_cast<unsigned char*>(buf.data()), len), 1);
        EXPECT_EQ(buf[len], '\0');  // nothing past the requested length
        if (len >= 32) {
            // 32 zero bytes at the end would mean the tail was never written.
            EXPECT_NE(buf.substr(len - 32, 32), std::string(32, '\0'));
        }
    }
}

TEST(RandomBytes, TwoDrawsDiffer) {
    unsigned char a[32], b[32];
    ASSERT_EQ(nostr_secp256k1_get_random_bytes(a, sizeof a), 1);
    ASSERT_EQ(nostr_secp256k1_get_random_bytes(b, sizeof b), 1);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
