// The hashes: SHA-256 (one-shot, streaming, file; portable and SHA-NI block functions)
// and SHA-512, against FIPS 180-4 examples and messages around the padding boundaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../lib/internal/byte_order.h"
#include "../../lib/internal/sha256_internal.h"
#include "../../lib/internal/sha512_internal.h"
#include "test_hex.h"
#include "utils.h"

namespace {

using ostrel::internal::sha256_path;

// A std::string message carries its own length, so the empty message needs no special case. The
// digest is lower-case hex, compared as text with the output of to_hex.
struct HashVector {
    std::string message;
    const char* digest;
};

std::string repeat_a(size_t n) { return std::string(n, 'a'); }

// FIPS 180-4 / NIST examples ("abc", the two-block messages, one million 'a'), then messages
// of 'a' repeated around the padding boundaries (digests as given by OpenSSL's dgst).
const std::vector<HashVector>& sha256_vectors() {
    // Built on first use and then shared, so the million-byte message is created once. SHA-256
    // padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block,
    // while 56 needs a second. 63, 64 and 65 surround the block size itself.
    static const std::vector<HashVector> v = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {repeat_a(1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {repeat_a(55), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {repeat_a(56), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {repeat_a(63), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {repeat_a(64), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {repeat_a(65), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    return v;
}

const std::vector<HashVector>& sha512_vectors() {
    // The length field of SHA-512 takes 16 bytes and the block 128: 111 + 1 + 16 = 128 fits one
    // block, while 112 spills into a second. 127, 128 and 129 surround the block size.
    static const std::vector<HashVector> v = {
        {"abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {repeat_a(1000000),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        {"",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {repeat_a(111),
         "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760"
         "b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
        {repeat_a(112),
         "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32"
         "bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
        {repeat_a(127),
         "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91ba"
         "b50a51e088769a5c1eff4782ace147dce3642554199876374291f5d921629502"},
        {repeat_a(128),
         "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a24"
         "3667807ed300314b95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
        {repeat_a(129),
         "4f681e0bd53cda4b5a2041cc8a06f2eabde44fb16c951fbd5b87702f07aeab61"
         "1565b19c47fde30587177ebb852e3971bbd8d3fd30da18d71037dfbd98420429"},
    };
    return v;
}

// Only a view: the pointer is valid as long as the string lives and is not changed. For an empty
// string data() is still non-null, which matters because nostr_sha256 refuses null even with
// length 0.
const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Hashes with whichever block function is selected at the time of the call, so the caller chooses
// the path beforehand.
std::string sha256_hex(const unsigned char* data, size_t len) {
    unsigned char d[32];
    EXPECT_EQ(nostr_sha256(data, len, d), 0);
    return to_hex(d, 32);
}

// Runs the body once per available SHA-256 path and restores automatic selection.
class Sha256Paths : public ::testing::TestWithParam<sha256_path> {
protected:
    void SetUp() override {
        // sha256_select_path gives false when the CPU cannot run the path. Skipping in SetUp keeps
        // the body from running, so the path is not reported as passed without having been used.
        if (!ostrel::internal::sha256_select_path(GetParam()))
            GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    void TearDown() override { ostrel::internal::sha256_select_path(sha256_path::automatic); }
};

TEST_P(Sha256Paths, OneShotMatchesVectors) {
    for (const auto& v : sha256_vectors())
        EXPECT_EQ(sha256_hex(bytes_of(v.message), v.message.size()), v.digest)
            << "length " << v.message.size();
}

TEST_P(Sha256Paths, StreamingInPiecesMatchesOneShot) {
    for (const auto& v : sha256_vectors()) {
        if (v.message.size() > 10000) continue;  // the million-'a' message: one-shot only
        // The sizes drive the buffer differently: 1 fills it byte by byte, 63 leaves it one byte
        // short, 64 hands over whole blocks, and 65 gives a block plus a remainder that shifts the
        // following pieces.
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65)}) {
            nostr_sha256_ctx ctx;
            ASSERT_EQ(nostr_sha256_init(&ctx), 0);
            // The empty message makes no update at all, so init followed by final must already
            // give its digest.
            for (size_t i = 0; i < v.message.size(); i += piece) {
                // The last piece may be shorter. A 65-byte message in pieces of 64 is sent as 64
                // and then 1.
                const size_t n = std::min(piece, v.message.size() - i);
                ASSERT_EQ(nostr_sha256_update(&ctx, bytes_of(v.message) + i, n), 0);
            }
            unsigned char d[32];
            ASSERT_EQ(nostr_sha256_final(&ctx, d), 0);
            EXPECT_EQ(to_hex(d, 32), v.digest)
                << "length " << v.message.size() << " piece " << piece;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sha256, Sha256Paths,
                         ::testing::Values(sha256_path::portable, sha256_path::shani),
                         [](const ::testing::TestParamInfo<sha256_path>& p) {
                             // The returned text becomes the last part of the test name, where
                             // googletest allows only letters, digits and, with care, underscores.
                             return p.param == sha256_path::portable ? "Portable" : "ShaNi";
                         });

// Calls the two block functions directly, without padding or path selection, and from random
// chaining states, which hashing whole messages would not reach.
TEST(Sha256, PortableAndShaNiBlockFunctionsAgree) {
    if (!ostrel::internal::sha256_shani_supported()) GTEST_SKIP() << "no SHA extensions";
    // A fixed seed makes the inputs the same on each run, so the round number in a failure message
    // is enough to find the case.
    std::mt19937_64 rng(20260101);
    std::vector<uint8_t> data(64 * 40);
    for (int round = 0; round < 200; ++round) {
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        uint32_t a[8], b[8];
        // Both states start equal, so a later difference can only come from the block functions.
        for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
        // 1 to 40 blocks, the most that data holds. Over 200 rounds each count occurs five times,
        // which also tests the step from one block to the next inside a single call.
        const size_t blocks = 1 + round % 40;
        ostrel::internal::sha256_blocks_portable(a, data.data(), blocks);
        ostrel::internal::sha256_transform_shani(b, data.data(), blocks);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "round " << round;
    }
}

TEST(Sha256, BothPathsGiveTheSameDigestsOnRandomInputs) {
    if (!ostrel::internal::sha256_shani_supported()) GTEST_SKIP() << "no SHA extensions";
    std::mt19937_64 rng(7);
    for (size_t len = 0; len <= 600; ++len) {
        // One byte more than is hashed, so data() is not null when len is 0.
        std::vector<uint8_t> data(len + 1);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        ASSERT_TRUE(ostrel::internal::sha256_select_path(sha256_path::portable));
        const std::string portable = sha256_hex(data.data(), len);
        ASSERT_TRUE(ostrel::internal::sha256_select_path(sha256_path::shani));
        const std::string shani = sha256_hex(data.data(), len);
        ASSERT_EQ(portable, shani) << "length " << len;
    }
    // There is no fixture here to undo the forced path, so automatic selection is put back by
    // hand.
    ostrel::internal::sha256_select_path(sha256_path::automatic);
}

TEST(Sha256, AutomaticSelectionUsesShaNiWhenPresent) {
    ostrel::internal::sha256_select_path(sha256_path::automatic);
    EXPECT_EQ(ostrel::internal::sha256_active_path(), ostrel::internal::sha256_shani_supported()
                                                          ? sha256_path::shani
                                                          : sha256_path::portable);
}

TEST(Sha256, NullArguments) {
    unsigned char d[32];
    const unsigned char x = 0;
    // A null input is refused even with length 0; it does not count as the empty message.
    EXPECT_EQ(nostr_sha256(nullptr, 0, d), -1);
    EXPECT_EQ(nostr_sha256(&x, 0, nullptr), -1);
    nostr_sha256_ctx ctx;
    EXPECT_EQ(nostr_sha256_init(nullptr), -1);
    ASSERT_EQ(nostr_sha256_init(&ctx), 0);
    EXPECT_EQ(nostr_sha256_update(nullptr, &x, 1), -1);
    EXPECT_EQ(nostr_sha256_update(&ctx, nullptr, 0), -1);
    EXPECT_EQ(nostr_sha256_final(nullptr, d), -1);
    EXPECT_EQ(nostr_sha256_final(&ctx, nullptr), -1);
    EXPECT_EQ(nostr_sha256_file_stream(nullptr, d), -1);
    // /dev/null opens and reads as an empty file, so the missing output buffer is what causes the
    // -1.
    EXPECT_EQ(nostr_sha256_file_stream("/dev/null", nullptr), -1);
}

TEST(Sha256, InitSetsIvAndZeroCounts) {
    nostr_sha256_ctx ctx;
    // Fills the context with a non-zero pattern first, so the checks below pass only if init
    // really writes those fields.
    std::memset(&ctx, 0xA5, sizeof ctx);
    ASSERT_EQ(nostr_sha256_init(&ctx), 0);
    // The first and last words of the SHA-256 initial hash value; checking both ends shows that
    // the state was filled through to its last word.
    EXPECT_EQ(ctx.state[0], 0x6a09e667u);
    EXPECT_EQ(ctx.state[7], 0x5be0cd19u);
    EXPECT_EQ(ctx.bit_count, 0u);
    EXPECT_EQ(ctx.buffer_len, 0u);
}

TEST(Sha256, UpdateCountsBitsOfProcessedBlocks) {
    nostr_sha256_ctx ctx;
    nostr_sha256_init(&ctx);
    const std::string s = repeat_a(130);
    nostr_sha256_update(&ctx, bytes_of(s), s.size());
    // 130 bytes are two full blocks and 2 bytes over: 2 * 512 = 1024 bits are counted, and the
    // rest waits in the buffer. bit_count therefore excludes buffered bytes until they are
    // processed.
    EXPECT_EQ(ctx.bit_count, 1024u);
    EXPECT_EQ(ctx.buffer_len, 2u);
}

TEST(Sha256, ContextIsZeroAfterFinal) {
    nostr_sha256_ctx ctx;
    nostr_sha256_init(&ctx);
    const std::string s = "abc";
    nostr_sha256_update(&ctx, bytes_of(s), s.size());
    unsigned char d[32];
    ASSERT_EQ(nostr_sha256_final(&ctx, d), 0);
    nostr_sha256_ctx zero;
    std::memset(&zero, 0, sizeof zero);
    // Compares the whole struct, so state, counters and the buffered message bytes must all have
    // been cleared by final.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// Gives each test its own temporary file, created in SetUp, filled by write and deleted in
// TearDown.
class Sha256File : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp replaces the X characters in place and creates the file, so this must be a
        // writable array and not a pointer to a literal. The finished name is then kept in path_.
        char tmpl[] = "/tmp/ostrel_sha256_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = tmpl;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void write(const std::string& content) {
        // Mode wb truncates, so a shorter content written later leaves no bytes of an earlier one
        // behind.
        FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // For empty content fwrite returns 0, which equals content.size(), so the check holds
        // there too.
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        std::fclose(f);
    }
    std::string path_;
};

TEST_F(Sha256File, FileDigestsEqualOneShot) {
    // Sizes around the 4096-byte read chunk and the block size.
    for (size_t size : {size_t(0), size_t(1), size_t(64), size_t(4095), size_t(4096), size_t(4097),
                        size_t(100000)}) {
        std::string content(size, '\0');
        // Gives the bytes 7, 138, 13 and so on. 131 is odd, so all 256 values occur before the
        // pattern repeats.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + 7);
        write(content);
        unsigned char d[32];
        ASSERT_EQ(nostr_sha256_file_stream(path_.c_str(), d), 0) << size;
        // The reference is the one-shot function, which OneShotMatchesVectors ties to published
        // digests.
        EXPECT_EQ(to_hex(d, 32), sha256_hex(bytes_of(content), size)) << size;
    }
}

TEST_F(Sha256File, EmptyFileIsHashOfEmptyMessage) {
    write("");
    unsigned char d[32];
    ASSERT_EQ(nostr_sha256_file_stream(path_.c_str(), d), 0);
    EXPECT_EQ(to_hex(d, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Sha256File, MissingFileFails) {
    unsigned char d[32];
    // The parent directory does not exist either, so opening the file must fail, and the function
    // has to report that and not return the digest of nothing.
    EXPECT_EQ(nostr_sha256_file_stream("/nonexistent/ostrel/no-such-file", d), -1);
}

using ostrel::internal::sha512_path;

// Runs the body once per SHA-512 build of the block function (scalar everywhere; SSE2 and
// AVX+BMI2 on x86-64 when the CPU has them) and restores automatic selection.
class Sha512Paths : public ::testing::TestWithParam<sha512_path> {
protected:
    void SetUp() override {
        if (!ostrel::internal::sha512_select_path(GetParam()))
            GTEST_SKIP() << "this SHA-512 path is not available here";
    }
    void TearDown() override { ostrel::internal::sha512_select_path(sha512_path::automatic); }
};

TEST_P(Sha512Paths, MatchesVectors) {
    for (const auto& v : sha512_vectors()) {
        unsigned char d[64];
        ASSERT_EQ(nostr_sha512(bytes_of(v.message), v.message.size(), d), 0);
        EXPECT_EQ(to_hex(d, 64), v.digest) << "length " << v.message.size();
    }
}

// Tests a single compression step from a random state. It covers both entry points, the one taking
// 128 bytes and the one taking 16 words already loaded.
TEST_P(Sha512Paths, AgreesWithScalarOnRandomBlocks) {
    std::mt19937_64 rng(512);
    for (int round = 0; round < 300; ++round) {
        uint8_t block[128];
        uint64_t words[16];
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        // SHA-512 reads its block as big-endian words, so words holds the same message as block,
        // in the form sha512_transform_words expects.
        for (int i = 0; i < 16; ++i) words[i] = ostrel::internal::load_be64(block + 8 * i);
        uint64_t expected[8], by_block[8], by_words[8];
        for (int i = 0; i < 8; ++i) expected[i] = by_block[i] = by_words[i] = rng();
        // The path is switched twice per round: scalar for the reference, then back to the
        // parameter for the two results under test. When the parameter is scalar itself, the round
        // still compares the byte form with the word form.
        ASSERT_TRUE(ostrel::internal::sha512_select_path(sha512_path::scalar));
        ostrel::internal::sha512_transform(expected, block);
        ASSERT_TRUE(ostrel::internal::sha512_select_path(GetParam()));
        ostrel::internal::sha512_transform(by_block, block);
        ostrel::internal::sha512_transform_words(by_words, words);
        ASSERT_EQ(std::memcmp(expected, by_block, sizeof expected), 0) << "round " << round;
        ASSERT_EQ(std::memcmp(expected, by_words, sizeof expected), 0) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Sha512, Sha512Paths,
                         ::testing::Values(sha512_path::scalar, sha512_path::sse2,
                                           sha512_path::avx_bmi2),
                         [](const ::testing::TestParamInfo<sha512_path>& p) {
                             switch (p.param) {
                                 case sha512_path::scalar:
                                     return "Scalar";
                                 case sha512_path::sse2:
                                     return "Sse2";
                                 // Stands for avx_bmi2, the one value left in the list. As a
                                 // default it also gives the lambda a return on each path.
                                 default:
                                     return "AvxBmi2";
                             }
                         });

// Three pieces split at every pair of offsets of a 300-byte message: the pieces start inside
// a block, end on a block edge or span several blocks, empty pieces included.
std::string split_message() {
    std::string m(300, '\0');
    // 7 is odd, so the bytes do not repeat within 256 positions, and a piece absorbed twice,
    // dropped or out of order changes the message.
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(i * 7 + 3);
    return m;
}

TEST(Sha256, StreamingSplitAtEveryOffsetPairMatchesOneShot) {
    const std::string m = split_message();
    const unsigned char* p = bytes_of(m);
    const std::string expected = sha256_hex(p, m.size());
    for (size_t a = 0; a <= m.size(); ++a) {
        // b starts at a, so the middle piece may be empty, as are the first at a = 0 and the last
        // at b = 300. There p + b points one past the end and goes with length 0. That makes 301 *
        // 302 / 2 = 45451 splits.
        for (size_t b = a; b <= m.size(); ++b) {
            nostr_sha256_ctx ctx;
            nostr_sha256_init(&ctx);
            nostr_sha256_update(&ctx, p, a);
            nostr_sha256_update(&ctx, p + a, b - a);
            nostr_sha256_update(&ctx, p + b, m.size() - b);
            unsigned char d[32];
            nostr_sha256_final(&ctx, d);
            ASSERT_EQ(to_hex(d, 32), expected) << "split at " << a << ", " << b;
        }
    }
}

TEST(Sha512Stream, SplitAtEveryOffsetPairMatchesOneShot) {
    using namespace ostrel::internal;
    const std::string m = split_message();
    const unsigned char* p = bytes_of(m);
    // Computed once and used as the reference for all splits; MatchesVectors checks the same
    // function against known digests.
    unsigned char one_shot[64];
    ASSERT_EQ(nostr_sha512(p, m.size(), one_shot), 0);
    for (size_t a = 0; a <= m.size(); ++a) {
        for (size_t b = a; b <= m.size(); ++b) {
            // A new stream for each split, as final ends the use of the previous one.
            sha512_stream_t st;
            sha512_stream_init(&st);
            sha512_stream_update(&st, p, a);
            sha512_stream_update(&st, p + a, b - a);
            sha512_stream_update(&st, p + b, m.size() - b);
            unsigned char d[64];
            sha512_stream_final(&st, d);
            ASSERT_EQ(to_hex(d, 64), to_hex(one_shot, 64)) << "split at " << a << ", " << b;
        }
    }
}

TEST(Sha512Stream, ResumesFromAPrefixStateAndWipesItself) {
    using namespace ostrel::internal;
    const std::string m = split_message();
    const unsigned char* p = bytes_of(m);
    unsigned char one_shot[64];
    ASSERT_EQ(nostr_sha512(p, m.size(), one_shot), 0);
    uint64_t prefix[8];
    // The state before the first block is the standard initial value, so after one transform
    // prefix equals what a stream holds after 128 bytes.
    std::memcpy(prefix, SHA512_IV, sizeof prefix);
    sha512_transform(prefix, p);  // the first block, absorbed outside the stream
    sha512_stream_t st;
    // 128 tells the stream how many bytes the state already covers. The padding encodes the total
    // length, 300 bytes or 2400 bits, so a wrong count would give another digest even with the
    // right state.
    sha512_stream_resume(&st, prefix, 128);
    // The remaining 172 bytes are one full block and 44 buffered bytes, so the resumed stream goes
    // through both of its ways of taking input.
    sha512_stream_update(&st, p + 128, m.size() - 128);
    unsigned char d[64];
    sha512_stream_final(&st, d);
    EXPECT_EQ(to_hex(d, 64), to_hex(one_shot, 64));
    // final has to clear the chaining state and the buffer as well, since both depend on the
    // message.
    const sha512_stream_t zero = {};
    EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);
}

TEST(Sha512, NullArguments) {
    unsigned char d[64];
    const unsigned char x = 0;
    // As with SHA-256, a null input is refused even at length 0. The next check has a valid input,
    // so there only the missing output can be the cause.
    EXPECT_EQ(nostr_sha512(nullptr, 0, d), -1);
    EXPECT_EQ(nostr_sha512(&x, 0, nullptr), -1);
}

}  // namespace
