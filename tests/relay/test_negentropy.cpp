// Negentropy messages: the fingerprint against an independent sum and OpenSSL's SHA-256, the
// wire format byte for byte (varints, bounds with id prefixes, infinity), malformed messages,
// and initiator/responder round trips over random sets with known differences.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "negentropy/negentropy.h"
#include "test_hex.h"
#include "test_seed.h"

namespace {

// The tests' own encoders, written apart from the code under test.
std::string varint(uint64_t v) {
    // Builds base-128 digits with the most significant first. The lowest digit goes in before the
    // loop and has no high bit, which marks the end; each higher digit is put in front with 0x80
    // set. 300 is 2 * 128 + 44 and gives 82 2c; 0 still gives one byte, 00.
    std::string digits;
    digits.push_back(static_cast<char>(v & 0x7f));
    for (v >>= 7; v != 0; v >>= 7)
        digits.insert(digits.begin(), static_cast<char>(0x80 | (v & 0x7f)));
    return digits;
}

std::string bytes(const std::string& hex) {
    const std::vector<uint8_t> raw = from_hex(hex);
    return std::string(raw.begin(), raw.end());
}

// Comparisons of binary strings go through this, so a failed one prints readable digits.
std::string hex(const std::string& raw) {
    return to_hex(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// Zero for first or second means "keep the fill", so neither can set a zero byte over another
// fill. id_of(0x22, 0xaa, 0x02) is aa 02 followed by thirty bytes of 22.
neg_id_t id_of(unsigned char fill, unsigned char first = 0, unsigned char second = 0) {
    neg_id_t id;
    id.fill(fill);
    if (first != 0) id[0] = first;
    if (second != 0) id[1] = second;
    return id;
}

std::string id_bytes(const neg_id_t& id) { return std::string(id.begin(), id.end()); }

// Sum mod 2^256 byte by byte, the count's varint, OpenSSL's SHA-256, its first 16 bytes.
std::string reference_fingerprint(const std::vector<neg_record_t>& records) {
    // The ids are added as little-endian numbers: byte 0 is the lowest, and a carry moves to the
    // next higher index. 0x80 + 0x80 leaves 00 and carries 1. The carry out of byte 31 is dropped,
    // which is the reduction mod 2^256.
    unsigned char sum[32] = {};
    for (const auto& r : records) {
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            const unsigned total = sum[i] + r.id[i] + carry;
            sum[i] = static_cast<unsigned char>(total);
            carry = total >> 8;
        }
    }
    std::string input(reinterpret_cast<const char*>(sum), 32);
    // The count separates sets whose sums agree, such as no records and one record with an
    // all-zero id.
    input += varint(records.size());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), 16);
}

std::string fingerprint_of(const std::vector<neg_record_t>& records) {
    unsigned char fp[16];
    neg_fingerprint(records.data(), records.size(), fp);
    return std::string(reinterpret_cast<const char*>(fp), 16);
}

// Returns records in no particular order; callers that need order sort them. A spread of 1 puts
// all at time 1000, a spread of 0 draws from nearly the full range but stays below UINT64_MAX - 1,
// the largest finite bound time in the wire cases. Ids are 256 random bits, so repeats are not a
// practical concern.
std::vector<neg_record_t> random_records(std::mt19937_64* rng, size_t count, uint64_t spread) {
    std::vector<neg_record_t> records(count);
    for (auto& r : records) {
        r.created_at = spread == 0 ? (*rng)() % (UINT64_MAX - 1) : 1000 + (*rng)() % spread;
        for (auto& b : r.id) b = static_cast<unsigned char>((*rng)());
    }
    return records;
}

TEST(NegFingerprint, KnownAnswers) {
    // SHA-256 of 32 zero bytes and the count 0, and of the id 01 02 … 20 and the count 1.
    EXPECT_EQ(hex(fingerprint_of({})), "7f9c9e31ac8256ca2f258583df262dbc");
    // The time 5 has no effect on the expected digest: only the id and the count are hashed.
    neg_record_t one = {5, {}};
    for (int i = 0; i < 32; ++i) one.id[i] = static_cast<unsigned char>(i + 1);
    EXPECT_EQ(hex(fingerprint_of({one})), "7ff62750b87eaf828d2373a16d07498f");
}

TEST(NegFingerprint, MatchesIndependentSumAcrossCarriesAndCountVarints) {
    std::mt19937_64 rng(test_seed("fingerprint"));
    struct fp_case_t {
        const char* name;
        size_t count;
        unsigned char fill;  // 0: random ids
    };
    // The counts sit on the edges of the varint length: 127 fits seven bits, 128 becomes 81 00,
    // and 16384 is 2^14 and becomes 81 80 00. An id of all ones equals -1 mod 2^256, so three of
    // them sum to -3: a lowest byte of fd and ff in the rest.
    const fp_case_t cases[] = {{"one random", 1, 0},
                               {"127: one-byte count", 127, 0},
                               {"128: two-byte count", 128, 0},
                               {"16384: three bytes", 16384, 0},
                               {"all ones wrap mod 2^256", 3, 0xff},
                               {"two of 0x80 carry", 2, 0x80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<neg_record_t> records = random_records(&rng, c.count, 100);
        if (c.fill != 0) {
            for (auto& r : records) r.id.fill(c.fill);
        }
        EXPECT_EQ(hex(fingerprint_of(records)), hex(reference_fingerprint(records)));
    }
}

// Five records hold two repeated pairs, so three remain: (10, 02…), (10, 09…) and (20, 01…).
// Dropping repeats matters for the fingerprint, where a record held twice would change both the
// sum and the count.
TEST(NegSortRecords, OrdersByTimeThenIdAndDropsRepeats) {
    std::vector<neg_record_t> records = {
        {20, id_of(1)}, {10, id_of(9)}, {10, id_of(2)}, {20, id_of(1)}, {10, id_of(9)}};
    neg_sort_records(&records);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].created_at, 10u);
    EXPECT_EQ(records[0].id, id_of(2));
    EXPECT_EQ(records[1].id, id_of(9));
    EXPECT_EQ(records[2].created_at, 20u);
}

// The responder's records for the wire cases: two at time 100 whose ids share their first
// byte, one at 300.
std::vector<neg_record_t> wire_records() {
    // In sorted order, index 0 is (100, aa 01), 1 is (100, aa 02) and 2 is (300, 33). The wire
    // cases pick their expected ids by these indices.
    std::vector<neg_record_t> records = {
        {100, id_of(0x11, 0xaa, 0x01)}, {100, id_of(0x22, 0xaa, 0x02)}, {300, id_of(0x33)}};
    neg_sort_records(&records);
    return records;
}

// Encodes mode 2, the number of ids and the raw 32-byte ids of records [from, to). With from equal
// to to it gives an empty list and reads no record, so an empty vector will do.
std::string id_list(const std::vector<neg_record_t>& records, size_t from, size_t to) {
    std::string out = varint(2) + varint(to - from);
    for (size_t i = from; i < to; ++i) out += id_bytes(records[i].id);
    return out;
}

TEST(NegRespond, WireFormatCases) {
    const std::vector<neg_record_t> rec = wire_records();
    const std::string v = "\x61";
    // A timestamp of 0 stands for infinity. Finite times are therefore sent plus one, and as the
    // difference from the bound before.
    const std::string inf = varint(0) + varint(0);
    struct wire_case_t {
        const char* name;
        std::string message;
        std::string reply;
    };
    // Each range is an upper bound (timestamp, prefix length, prefix), then a mode: 0 skips, 1
    // carries a fingerprint, 2 an id list. Its lower end is the bound before it. A reply omits
    // skips at its end, so a fully settled message is answered by the version byte alone. In the
    // row past the largest timestamp, the first bound is 199; adding UINT64_MAX - 1 does not fit
    // in 64 bits, and the reply writes that bound as infinity.
    const wire_case_t cases[] = {
        {"no ranges: nothing to say", v, v},
        {"skip to infinity", v + inf + varint(0), v},
        {"empty id list to infinity gets all our ids", v + inf + id_list({}, 0, 0),
         v + inf + id_list(rec, 0, 3)},
        {"equal fingerprint is skipped", v + inf + varint(1) + fingerprint_of(rec), v},
        // 1 + 200: time 200, then the rest implicitly skipped.
        {"bound by timestamp alone", v + varint(201) + varint(0) + id_list({}, 0, 0),
         v + varint(201) + varint(0) + id_list(rec, 0, 2)},
        // (100, aa 02 …) splits the two records at 100: only the first is below.
        {"bound with a two-byte prefix",
         v + varint(101) + varint(2) + bytes("aa02") + id_list({}, 0, 0),
         v + varint(101) + varint(2) + bytes("aa02") + id_list(rec, 0, 1)},
        // A Skip to time 100, then an IdList from there to 300: both records at 100.
        {"offsets add up after a skip",
         v + varint(101) + varint(0) + varint(0) + varint(201) + varint(0) + id_list({}, 0, 0),
         v + varint(101) + varint(0) + varint(0) + varint(201) + varint(0) + id_list(rec, 0, 2)},
        // 1 + 299 = 300 needs two varint bytes; the bound excludes the record at 300.
        {"two-byte timestamp varint", v + bytes("822c") + varint(0) + id_list({}, 0, 0),
         v + bytes("822c") + varint(0) + id_list(rec, 0, 2)},
        {"largest finite timestamp", v + varint(UINT64_MAX - 1 + 1) + varint(0) + id_list({}, 0, 0),
         v + varint(UINT64_MAX) + varint(0) + id_list(rec, 0, 3)},
        {"timestamp past the largest is infinity",
         v + varint(200) + varint(0) + varint(0) + varint(UINT64_MAX) + varint(0) +
             id_list({}, 0, 0),
         v + varint(200) + varint(0) + varint(0) + inf + id_list(rec, 2, 3)},
        {"overlong varint digits are read", v + bytes("8000") + varint(0) + varint(0), v},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        std::string error;
        // The 0 means no frame limit, so each reply is complete in one message.
        ASSERT_EQ(neg_respond(rec, c.message, 0, &reply, &error), 0) << error;
        EXPECT_EQ(hex(reply), hex(c.reply));
    }
}

TEST(NegRespond, RefusesMalformedMessages) {
    const std::vector<neg_record_t> rec = wire_records();
    const std::string v = "\x61";
    const std::string inf = varint(0) + varint(0);
    struct bad_case_t {
        const char* name;
        std::string message;
    };
    // Several rows miss by the smallest step. The ten-byte varint is 2 * 128^9 = 2^64, one more
    // than fits. The first id list promises two ids but has bytes for one, and a count of
    // UINT64_MAX times 32 would wrap if multiplied in 64 bits. In the out-of-order row the second
    // timestamp adds 0, so both bounds are at time 100 and prefix aa falls below bb.
    const bad_case_t cases[] = {
        {"empty", ""},
        {"not a version byte", "[\"NEG"},
        {"truncated varint", v + bytes("80")},
        {"varint past 64 bits", v + bytes("82808080808080808000") + varint(0) + varint(0)},
        {"prefix longer than an id", v + varint(1) + varint(33) + std::string(33, 'x') + varint(0)},
        {"prefix shorter than its length", v + varint(1) + varint(4) + "ab"},
        {"bound without a mode", v + inf},
        {"unknown mode", v + inf + varint(3)},
        {"truncated fingerprint", v + inf + varint(1) + std::string(15, 'f')},
        {"id list longer than the message", v + inf + varint(2) + varint(2) + std::string(32, 'i')},
        {"id list count past any size", v + inf + varint(2) + varint(UINT64_MAX)},
        {"bounds out of order", v + varint(101) + varint(1) + bytes("bb") + varint(0) + varint(1) +
                                    varint(1) + bytes("aa") + varint(0)},
        {"range after infinity", v + inf + varint(0) + varint(1) + varint(0) + varint(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        // Starts empty, so the check below shows that the refusal came with a reason.
        std::string error = "";
        EXPECT_EQ(neg_respond(rec, c.message, 0, &reply, &error), -1);
        EXPECT_FALSE(error.empty());
    }
}

// Return code 1 sets this apart from malformed input, which gives -1: a byte from 60 to 6f other
// than ours gets our version as the answer, whereas the '[' in the malformed cases gets an error.
TEST(NegRespond, AnswersAnotherVersionWithOurVersionByte) {
    for (const char version : {'\x60', '\x62', '\x6f'}) {
        SCOPED_TRACE(static_cast<int>(version));
        std::string reply;
        std::string error;
        EXPECT_EQ(neg_respond(wire_records(), std::string(1, version) + "\x00\x00\x00", 0, &reply,
                              &error),
                  1);
        EXPECT_EQ(reply, "\x61");
    }
}

TEST(NegInitiate, FewRecordsAreOneIdListAndManyAreSixteenBuckets) {
    const std::vector<neg_record_t> rec = wire_records();
    const neg_initiator_t few = {&rec, 0};
    EXPECT_EQ(hex(neg_initiate(few)), hex("\x61" + varint(0) + varint(0) + id_list(rec, 0, 3)));

    // 32 records at one time: each bucket's bound is the id prefix that parts its last record
    // from the next, one byte past their common prefix.
    std::vector<neg_record_t> many;
    // All share the time 7 and the first id byte 40, so only the second byte, 1 to 32, tells them
    // apart. A bound therefore needs a two-byte prefix.
    for (unsigned i = 0; i < 32; ++i)
        many.push_back({7, id_of(0x00, 0x40, static_cast<unsigned char>(i + 1))});
    neg_sort_records(&many);
    const neg_initiator_t split = {&many, 0};
    std::string expected = "\x61";
    // 32 records in 16 buckets make two each: bucket b holds records 2b and 2b + 1, and its
    // exclusive bound comes from record 2b + 2. The first bound is 08 02 40 03, with 7 + 1 as its
    // time; later ones repeat that time, so their difference is 0, sent as 1. The last bucket has
    // no next record and runs to infinity.
    for (size_t b = 0; b < 16; ++b) {
        const std::vector<neg_record_t> bucket(many.begin() + 2 * b, many.begin() + 2 * b + 2);
        if (b == 15) {
            expected += varint(0) + varint(0);
        } else {
            expected +=
                varint(b == 0 ? 8 : 1) + varint(2) + id_bytes(many[2 * b + 2].id).substr(0, 2);
        }
        expected += varint(1) + fingerprint_of(bucket);
    }
    EXPECT_EQ(hex(neg_initiate(split)), hex(expected));
}

TEST(NegReconcile, RefusesAnotherVersionAndMalformedReplies) {
    const std::vector<neg_record_t> rec = wire_records();
    const neg_initiator_t init = {&rec, 0};
    std::string next;
    std::string error;
    std::vector<neg_id_t> have;
    std::vector<neg_id_t> need;
    // Unlike the responder, which answers another version with its own, the initiator treats one
    // as an error.
    EXPECT_EQ(neg_reconcile(init, "\x62", &next, &have, &need, &error), -1);
    EXPECT_EQ(neg_reconcile(init, "", &next, &have, &need, &error), -1);
    // The explicit length 4 keeps the zero bytes, at which a plain literal would end. They form a
    // bound at infinity, followed by the unknown mode 7.
    EXPECT_EQ(neg_reconcile(init, std::string("\x61\x00\x00\x07", 4), &next, &have, &need, &error),
              -1);
    // A bare version byte means that nothing is left to settle. The call succeeds and leaves the
    // next message empty, the sign on which run_sync stops.
    EXPECT_EQ(neg_reconcile(init, "\x61", &next, &have, &need, &error), 0);
    EXPECT_TRUE(next.empty());
}

// Runs the protocol to its end; the ids each side lacks, and the round trips taken.
struct sync_result_t {
    // Seen from the initiator: have collects the ids only it holds, need the ids only the other
    // side holds.
    std::set<neg_id_t> have;
    std::set<neg_id_t> need;
    int rounds = 0;
    bool ok = true;
};

sync_result_t run_sync(const std::vector<neg_record_t>& ours,
                       const std::vector<neg_record_t>& theirs, size_t limit) {
    sync_result_t result;
    const neg_initiator_t init = {&ours, limit};
    // A limit below NEG_MIN_FRAME_SIZE counts as that minimum, so the case with a limit of 10 is
    // checked against the minimum instead. 0 stays unlimited.
    const size_t frame = limit == 0 ? 0 : std::max(limit, NEG_MIN_FRAME_SIZE);
    std::string message = neg_initiate(init);
    std::vector<neg_id_t> have;
    std::vector<neg_id_t> need;
    while (!message.empty() && result.ok) {
        if (frame != 0) {
            EXPECT_LE(message.size(), frame);
        }
        std::string reply;
        std::string error;
        // The order matters: a failed or oversized reply stops the chain before neg_reconcile sees
        // it. That call reads the reply, writes the next request over message and adds to have and
        // need, which gather ids over all the rounds.
        result.ok = neg_respond(theirs, message, limit, &reply, &error) == 0 &&
                    (frame == 0 || reply.size() <= frame) &&
                    neg_reconcile(init, reply, &message, &have, &need, &error) == 0;
        EXPECT_TRUE(result.ok) << error;
        // Far more round trips than any of these sets needs: a protocol that stops making
        // progress ends here instead of looping.
        if (++result.rounds > 5000) result.ok = false;
    }
    // Moving the ids into sets would hide repeats, so each insertion has to be new.
    for (const auto& id : have) EXPECT_TRUE(result.have.insert(id).second) << "have reported twice";
    for (const auto& id : need) EXPECT_TRUE(result.need.insert(id).second) << "need reported twice";
    return result;
}

TEST(NegRoundTrip, LearnsExactlyTheDifferences) {
    struct trip_case_t {
        const char* name;
        size_t common;
        size_t only_ours;
        size_t only_theirs;
        uint64_t spread;  // times drawn from 1000 + [0, spread); 0: any time
        size_t limit;
    };
    // The rows vary one difficulty at a time: empty sides, a spread of 1 that leaves only id
    // prefixes to split by, times over nearly the full range, a few differences among many
    // records, and frames too small for the answer.
    const trip_case_t cases[] = {
        {"both empty", 0, 0, 0, 100, 0},
        {"we hold nothing", 0, 0, 500, 100, 0},
        {"they hold nothing", 0, 500, 0, 100, 0},
        {"equal sides", 3000, 0, 0, 1000, 0},
        {"one record each, different", 0, 1, 1, 10, 0},
        {"one common record", 1, 0, 0, 10, 0},
        {"many at one time: prefix bounds", 2000, 40, 40, 1, 0},
        {"any timestamp", 2000, 30, 30, 0, 0},
        {"100,000 records, a few apart", 100000, 37, 53, 50000, 0},
        {"smallest frame", 2000, 150, 150, 500, NEG_MIN_FRAME_SIZE},
        {"1 KiB frames", 20000, 300, 200, 5000, 1024},
        {"frame limit below the smallest", 500, 50, 50, 100, 10},
        {"small frames, we hold nothing", 0, 0, 3000, 100, 512},
    };
    std::mt19937_64 rng(test_seed("negentropy round trip"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<neg_record_t> common = random_records(&rng, c.common, c.spread);
        std::vector<neg_record_t> ours = random_records(&rng, c.only_ours, c.spread);
        std::vector<neg_record_t> theirs = random_records(&rng, c.only_theirs, c.spread);
        std::set<neg_id_t> want_have;
        std::set<neg_id_t> want_need;
        // The expected ids are taken before the common records join both sides; afterwards ours
        // and theirs no longer show which were unique.
        for (const auto& r : ours) want_have.insert(r.id);
        for (const auto& r : theirs) want_need.insert(r.id);
        ours.insert(ours.end(), common.begin(), common.end());
        theirs.insert(theirs.end(), common.begin(), common.end());
        // Both sides are sorted after the join, since appending the common records leaves them out
        // of order.
        neg_sort_records(&ours);
        neg_sort_records(&theirs);
        const sync_result_t got = run_sync(ours, theirs, c.limit);
        EXPECT_TRUE(got.ok);
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not thousands of
        // ids.
        EXPECT_TRUE(got.have == want_have) << got.have.size() << " of " << want_have.size();
        EXPECT_TRUE(got.need == want_need) << got.need.size() << " of " << want_need.size();
        // The case with 50 records on each side has exactly 100 differences and is left out. At
        // the other end, 3000 missing ids are 96000 bytes, which at 512 bytes a frame take at
        // least 188 replies.
        if (c.limit != 0 && c.only_ours + c.only_theirs > 100) {
            EXPECT_GT(got.rounds, 3);  // the limit forced the answer into many messages
        }
    }
}

}  // namespace
