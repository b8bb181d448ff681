// The write policy's checks on events that need no signature: each rule at its bound (N-1, N,
// N+1), the order of the checks, NIP-13's difficulty with its examples, a nonce tag's committed
// target, and a policy with every check off refusing nothing.
#include <gtest/gtest.h>

#include <string>

#include "access/write_policy.h"
#include "handles.h"

namespace {

// Passed as the current time to each write_policy_refusal call here, so the age cases are exact
// offsets that do not depend on the clock.
constexpr int64_t NOW = 1700000000;
const std::string ALICE(64, 'a');
const std::string BOB(64, 'b');
// Three zero nibbles give 12 bits and the f after them (1111) adds none, so this id sits exactly
// at full_policy's minimum. As event_json's default it keeps the difficulty rule from deciding
// cases about another member.
const std::string ID_12_BITS = "000f" + std::string(60, 'f');

// An event's JSON with the members a test varies; ingestion's later checks are not run here.
std::string event_json(const std::string& pubkey, int kind, int64_t created_at,
                       const std::string& tags = "[]", const std::string& content = "hi",
                       const std::string& id = ID_12_BITS) {
    // The arguments are pasted in as they are: tags has to be JSON text already, and content must
    // hold nothing that needs escaping in a JSON string.
    return "{\"id\":\"" + id + "\",\"pubkey\":\"" + pubkey +
           "\",\"created_at\":" + std::to_string(created_at) + ",\"kind\":" + std::to_string(kind) +
           ",\"tags\":" + tags + ",\"content\":\"" + content + "\",\"sig\":\"\"}";
}

// The bounds are small enough to cross in a short case. BOB and kind 4 stand on both the allow and
// the deny list, so the cases can show that a deny entry wins.
write_policy_t full_policy() {
    write_policy_settings_t s = default_write_policy_settings();
    s.allow_pubkeys = {ALICE, BOB};
    s.deny_pubkeys = {BOB};
    s.allow_kinds = {1, 4};
    s.deny_kinds = {4};
    s.max_future_seconds = 60;
    s.max_age_seconds = 3600;
    s.max_tags = 2;
    // Counted in characters, not bytes: three two-byte characters make six bytes and still pass,
    // while four ASCII characters are refused.
    s.max_content_length = 3;
    s.min_pow_difficulty = 12;
    return make_write_policy(s);
}

struct policy_case_t {
    const char* name;
    std::string event;
    const char* reason;  // null: passes
};

TEST(WritePolicy, EachRuleAtItsBounds) {
    const write_policy_t policy = full_policy();
    // Both texts carry the 12 of full_policy's min_pow_difficulty, so the two have to change
    // together.
    const char* pow = "pow: difficulty below the minimum of 12 bits";
    const char* target = "pow: committed target below the minimum of 12 bits";
    // Before the last three, a refused case breaks only the rule it names. The last three break
    // several at once to pin the order: BOB with kind 2, a time 999 s ahead and four characters
    // gets the pubkey reason; with ALICE the kind decides, and with kind 1 the time does, ahead of
    // the content length. cJSON keeps numbers as doubles, so INT64_MAX arrives as 2^63, just
    // outside int64, and is still expected to count as too far ahead.
    const policy_case_t cases[] = {
        {"passes every rule", event_json(ALICE, 1, NOW), nullptr},
        {"denied pubkey on the allow list too", event_json(BOB, 1, NOW), OK_PUBKEY_DENIED},
        {"pubkey off the allow list", event_json(std::string(64, 'c'), 1, NOW),
         OK_PUBKEY_NOT_ALLOWED},
        {"denied kind on the allow list too", event_json(ALICE, 4, NOW), OK_KIND_DENIED},
        {"kind off the allow list", event_json(ALICE, 2, NOW), OK_KIND_NOT_ALLOWED},
        {"59 s ahead", event_json(ALICE, 1, NOW + 59), nullptr},
        {"60 s ahead", event_json(ALICE, 1, NOW + 60), nullptr},
        {"61 s ahead", event_json(ALICE, 1, NOW + 61), OK_TOO_FAR_IN_FUTURE},
        {"created_at at the largest int64", event_json(ALICE, 1, INT64_MAX), OK_TOO_FAR_IN_FUTURE},
        {"3599 s old", event_json(ALICE, 1, NOW - 3599), nullptr},
        {"3600 s old", event_json(ALICE, 1, NOW - 3600), nullptr},
        {"3601 s old", event_json(ALICE, 1, NOW - 3601), OK_TOO_OLD},
        {"created_at at the smallest int64", event_json(ALICE, 1, INT64_MIN), OK_TOO_OLD},
        {"one tag", event_json(ALICE, 1, NOW, "[[\"t\",\"x\"]]"), nullptr},
        {"two tags", event_json(ALICE, 1, NOW, "[[\"t\",\"x\"],[\"t\",\"y\"]]"), nullptr},
        {"three tags", event_json(ALICE, 1, NOW, "[[\"t\",\"x\"],[\"t\",\"y\"],[\"t\",\"z\"]]"),
         OK_TOO_MANY_TAGS},
        {"two characters", event_json(ALICE, 1, NOW, "[]", "ab"), nullptr},
        {"three characters of two bytes each",
         event_json(ALICE, 1, NOW, "[]", "\xc3\xa9\xc3\xa9\xc3\xa9"), nullptr},
        {"four characters", event_json(ALICE, 1, NOW, "[]", "abcd"), OK_CONTENT_TOO_LONG},
        {"11 zero bits", event_json(ALICE, 1, NOW, "[]", "hi", "001f" + std::string(60, 'f')), pow},
        {"12 zero bits, uppercase hex counts too",
         event_json(ALICE, 1, NOW, "[]", "hi", "000F" + std::string(60, 'F')), nullptr},
        {"committed target 11", event_json(ALICE, 1, NOW, "[[\"nonce\",\"5\",\"11\"]]"), target},
        {"committed target 12", event_json(ALICE, 1, NOW, "[[\"nonce\",\"5\",\"12\"]]"), nullptr},
        {"nonce without a target", event_json(ALICE, 1, NOW, "[[\"nonce\",\"5\"]]"), nullptr},
        {"target that is not a number", event_json(ALICE, 1, NOW, "[[\"nonce\",\"5\",\"x1\"]]"),
         nullptr},
        {"only the first nonce tag counts",
         event_json(ALICE, 1, NOW, "[[\"nonce\",\"5\",\"20\"],[\"nonce\",\"6\",\"3\"]]"), nullptr},
        {"an id that is not hex is left to verification",
         event_json(ALICE, 1, NOW, "[]", "hi", std::string(64, 'z')), nullptr},
        {"the pubkey rule comes first", event_json(BOB, 2, NOW + 999, "[]", "abcd"),
         OK_PUBKEY_DENIED},
        {"then the kind", event_json(ALICE, 2, NOW + 999, "[]", "abcd"), OK_KIND_NOT_ALLOWED},
        {"then the time", event_json(ALICE, 1, NOW + 999, "[]", "abcd"), OK_TOO_FAR_IN_FUTURE},
    };
    for (const policy_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        json_ptr event(cJSON_Parse(c.event.c_str()));
        ASSERT_TRUE(event);
        const char* reason = write_policy_refusal(policy, event.get(), NOW);
        if (c.reason == nullptr) {
            // The reason is streamed only when the expectation fails, and then it is not null.
            EXPECT_EQ(reason, nullptr) << reason;
        } else {
            ASSERT_NE(reason, nullptr);
            EXPECT_STREQ(reason, c.reason);
        }
    }
}

// Members absent or of the wrong type are not judged: the required-member and verification
// checks refuse such events with their own reasons.
TEST(WritePolicy, LeavesMalformedMembersToLaterChecks) {
    const write_policy_t policy = full_policy();
    // An event without a pubkey is not taken for one off the allow list, though full_policy has
    // such a list. The third event's kind 1 is allowed, which leaves its numeric id and its nonce
    // tag without any value as the members in question.
    const char* events[] = {
        "{}",
        "{\"pubkey\":7,\"kind\":\"1\",\"created_at\":\"x\",\"tags\":{},\"content\":5}",
        "{\"id\":12,\"tags\":[[\"nonce\"]],\"kind\":1}",
    };
    for (const char* text : events) {
        SCOPED_TRACE(text);
        json_ptr event(cJSON_Parse(text));
        EXPECT_EQ(write_policy_refusal(policy, event.get(), NOW), nullptr);
    }
}

TEST(WritePolicy, EverySettingOffRefusesNothing) {
    const write_policy_t policy = make_write_policy(default_write_policy_settings());
    EXPECT_FALSE(write_policy_restricts_writes(policy));
    // Under full_policy this event would break the pubkey, kind, age, content length, difficulty
    // and committed target rules, so a null reason here covers all of these settings at their
    // defaults.
    json_ptr event(cJSON_Parse(event_json(BOB, 4, INT64_MIN, "[[\"nonce\",\"1\",\"0\"]]",
                                          std::string(5000, 'x'), std::string(64, 'f'))
                                   .c_str()));
    EXPECT_EQ(write_policy_refusal(policy, event.get(), NOW), nullptr);
    EXPECT_TRUE(write_policy_restricts_writes(full_policy()));
}

TEST(PowDifficulty, CountsLeadingZeroBits) {
    struct pow_case_t {
        const char* name;
        std::string id;
        int bits;
    };
    // Each leading zero nibble counts four bits and the first other nibble adds its own leading
    // zeros: 002f is 4 + 4 + 2 (2 is 0010), and 64 zeros are 256. An id of the wrong length or
    // with a character that is not hex gives -1, which keeps it apart from a valid id with 0 bits;
    // 00g does not get the 8 bits counted before the g.
    const pow_case_t cases[] = {
        {"NIP-13's example of 36",
         "000000000e9d97a1ab09fc381030b346cdd7a142ad57e6df0b46dc9bef6c7e2d", 36},
        {"002f... has 10", "002f" + std::string(60, '0'), 10},
        {"no zero bits", std::string(64, 'f'), 0},
        {"a nibble of 7 gives one", "7" + std::string(63, 'f'), 1},
        {"a nibble of 1 gives three", "1" + std::string(63, 'f'), 3},
        {"all zero", std::string(64, '0'), 256},
        {"63 characters", std::string(63, '0'), -1},
        {"65 characters", std::string(65, '0'), -1},
        {"not hex after the zeros", "00g" + std::string(61, '0'), -1},
    };
    for (const pow_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pow_difficulty_of_id(c.id.c_str()), c.bits);
    }
    EXPECT_EQ(pow_difficulty_of_id(nullptr), -1);
}

}  // namespace
