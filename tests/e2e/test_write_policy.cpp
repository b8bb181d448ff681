// The write policy through the real relay: each rule refuses with its exact OK reason and lets
// through what lies inside it, the policy runs before the signature is checked (a denied
// author's event with a broken signature is refused as blocked), both with verification
// threads and without, and the information document shows the settings.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "access/write_policy.h"
#include "event_signer.h"
#include "handles.h"
#include "http_test_client.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

const test_signer_t& alice() {
    static const test_signer_t signer = make_test_signer(31);
    return signer;
}
const test_signer_t& bob() {
    static const test_signer_t signer = make_test_signer(32);
    return signer;
}
const test_signer_t& carol() {
    static const test_signer_t signer = make_test_signer(33);
    return signer;
}

constexpr int MIN_POW = 8;

// Alice and Bob are on the writers' list, Bob is denied as well; kinds 1, 4 and 7 are listed
// and 4 is denied.
std::string policy_file() {
    return "[policy]\n"
           "allow_pubkeys = [\"" +
           alice().pubkey + "\", \"" + bob().pubkey +
           "\"]\n"
           "deny_pubkeys = [\"" +
           bob().pubkey +
           "\"]\n"
           "allow_kinds = [1, 4, 7]\n"
           "deny_kinds = [4]\n"
           "max_future_seconds = 600\n"
           "max_age_seconds = 3600\n"
           "max_tags = 3\n"
           "max_content_length = 10\n"
           "min_pow_difficulty = 8\n";
}

// Leading zero bits of a hex id, counted here independently of the relay.
int zero_bits(const std::string& id) {
    int bits = 0;
    for (char c : id) {
        const int v = c <= '9' ? c - '0' : c - 'a' + 10;
        if (v == 0) {
            bits += 4;
            continue;
        }
        for (int mask = 8; (v & mask) == 0; mask >>= 1) ++bits;
        break;
    }
    return bits;
}

// Signs event with a nonce tag added after its tags (its committed target, when given), trying
// nonces until the id has at least (or, with below, fewer than) MIN_POW zero bits.
std::string mine(const test_signer_t& signer, test_event_t event, const std::string& target,
                 bool below = false) {
    const std::string others = event.tags.substr(1, event.tags.size() - 2);
    for (int nonce = 0;; ++nonce) {
        std::string tag = "[\"nonce\",\"" + std::to_string(nonce) + "\"";
        if (!target.empty()) tag += ",\"" + target + "\"";
        tag += "]";
        test_event_t tried = event;
        tried.tags = "[" + others + (others.empty() ? "" : ",") + tag + "]";
        const std::string signed_event = sign_test_event(signer, tried);
        const int bits = zero_bits(json_string_member(signed_event, "id"));
        if (below ? bits < MIN_POW : bits >= MIN_POW) return signed_event;
    }
}

test_event_t event_at(int64_t created_at, int32_t kind = 1, const std::string& tags = "[]",
                      const std::string& content = "hello") {
    test_event_t event;
    event.created_at = created_at;
    event.kind = kind;
    event.tags = tags;
    event.content = content;
    return event;
}

struct policy_case_t {
    const char* name;
    std::string event;
    std::string reason;  // "" when accepted
};

std::vector<policy_case_t> policy_cases(int64_t now) {
    const std::string pow_reason = "pow: difficulty below the minimum of 8 bits";
    const std::string target_reason = "pow: committed target below the minimum of 8 bits";
    const std::string two_tags = "[[\"t\",\"a\"],[\"t\",\"b\"]]";
    const std::string three_tags = "[[\"t\",\"a\"],[\"t\",\"b\"],[\"t\",\"c\"]]";
    return {
        {"listed author, listed kind, enough work", mine(alice(), event_at(now), "8"), ""},
        {"work without a committed target", mine(alice(), event_at(now - 1), ""), ""},
        {"denied author, also listed", mine(bob(), event_at(now), "8"), OK_PUBKEY_DENIED},
        {"author off the list", mine(carol(), event_at(now), "8"), OK_PUBKEY_NOT_ALLOWED},
        {"denied kind, also listed", mine(alice(), event_at(now, 4), "8"), OK_KIND_DENIED},
        {"kind off the list", mine(alice(), event_at(now, 5), "8"), OK_KIND_NOT_ALLOWED},
        {"listed kind 7", mine(alice(), event_at(now, 7), "8"), ""},
        {"created_at well inside the future bound", mine(alice(), event_at(now + 500), "8"), ""},
        {"created_at past the future bound", mine(alice(), event_at(now + 700), "8"),
         OK_TOO_FAR_IN_FUTURE},
        {"created_at well inside the age bound", mine(alice(), event_at(now - 3000), "8"), ""},
        {"created_at past the age bound", mine(alice(), event_at(now - 4200), "8"), OK_TOO_OLD},
        {"three tags with the nonce", mine(alice(), event_at(now, 1, two_tags), "8"), ""},
        {"four tags with the nonce", mine(alice(), event_at(now, 1, three_tags), "8"),
         OK_TOO_MANY_TAGS},
        {"ten two-byte characters",
         mine(alice(),
              event_at(now, 1, "[]",
                       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
              "8"),
         ""},
        {"eleven characters", mine(alice(), event_at(now, 1, "[]", "hello world"), "8"),
         OK_CONTENT_TOO_LONG},
        {"too little work", mine(alice(), event_at(now), "8", true), pow_reason},
        {"enough work, committed target below the minimum", mine(alice(), event_at(now), "4"),
         target_reason},
    };
}

// A relay under the policy file, with the given number of verification threads.
struct policy_relay : relay_test {
    ws_test_client client;
    bool start_in_setup() const override { return false; }
    void start_with(int verify_threads) {
        ASSERT_TRUE(relay.prepare());
        std::ofstream(relay.dir + "/policy.toml") << policy_file();
        relay.options = {"--config", "policy.toml", "--verify-threads",
                         std::to_string(verify_threads)};
        ASSERT_TRUE(relay.start()) << relay.output() << relay.errors();
        ASSERT_TRUE(client.connect(relay.port));
    }
    void TearDown() override {
        client.close();
        relay_test::TearDown();
    }
    void expect_cases() {
        for (const policy_case_t& c : policy_cases(static_cast<int64_t>(std::time(nullptr)))) {
            SCOPED_TRACE(c.name);
            const ok_reply_t ok = publish_event(client, c.event);
            ASSERT_TRUE(ok.received);
            EXPECT_EQ(ok.accepted, c.reason.empty()) << ok.message;
            EXPECT_EQ(ok.message, c.reason);
        }
    }
};

using WritePolicy = policy_relay;

TEST_F(WritePolicy, EachRuleRefusesWithItsReasonOnTheServiceThread) {
    start_with(0);
    expect_cases();
}

TEST_F(WritePolicy, EachRuleRefusesWithItsReasonWithVerificationThreads) {
    start_with(2);
    expect_cases();
}

// The policy comes before the signature: a denied author's event whose signature is broken is
// refused as blocked, not as invalid, and costs no verification.
TEST_F(WritePolicy, PolicyRunsBeforeTheSignatureCheck) {
    for (int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        start_with(threads);
        std::string event = mine(bob(), event_at(static_cast<int64_t>(std::time(nullptr))), "8");
        const size_t sig = event.find("\"sig\":\"") + 7;
        event[sig] = event[sig] == '0' ? '1' : '0';
        const ok_reply_t ok = publish_event(client, event);
        EXPECT_EQ(ok.message, OK_PUBKEY_DENIED);
        EXPECT_EQ(relay.output().find("Event verification failed"), std::string::npos);
        client.close();
        EXPECT_EQ(relay.stop(SIGINT), 0);
    }
}

json_ptr information_document(int port) {
    http_request_t request;
    request.headers = {{"Accept", "application/nostr+json"}};
    return json_ptr(cJSON_Parse(http_fetch(port, request).body.c_str()));
}

double number_or(const cJSON* object, const char* name, double absent) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : absent;
}

TEST_F(WritePolicy, InformationDocumentShowsThePolicy) {
    start_with(0);
    json_ptr doc = information_document(relay.port);
    const cJSON* limits = cJSON_GetObjectItemCaseSensitive(doc.get(), "limitation");
    ASSERT_NE(limits, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(limits, "restricted_writes")));
    EXPECT_EQ(number_or(limits, "min_pow_difficulty", -1), MIN_POW);
    EXPECT_EQ(number_or(limits, "created_at_lower_limit", -1), 3600);
    EXPECT_EQ(number_or(limits, "created_at_upper_limit", -1), 600);
    EXPECT_EQ(number_or(limits, "max_event_tags", -1), 3);
    EXPECT_EQ(number_or(limits, "max_content_length", -1), 10);
}

using DefaultRelay = relay_test;

// With no policy the document says what it always said: no restriction, no policy members.
TEST_F(DefaultRelay, InformationDocumentHasNoPolicyMembers) {
    json_ptr doc = information_document(relay.port);
    const cJSON* limits = cJSON_GetObjectItemCaseSensitive(doc.get(), "limitation");
    ASSERT_NE(limits, nullptr);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(limits, "restricted_writes")));
    for (const char* name : {"min_pow_difficulty", "created_at_lower_limit",
                             "created_at_upper_limit", "max_event_tags", "max_content_length"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(limits, name), nullptr);
    }
}

}  // namespace
