// Plain HTTP against the real relay: the NIP-11 information document, the CORS preflight, the
// one-line page and 404, each answered at once, with WebSocket upgrades served as before.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http_test_client.h"
#include "raw_socket.h"
#include "relay_limits.h"
#include "relay_test.h"
#include "ws_test_client.h"

namespace {

using HttpAnswers = relay_test;

// Both the Accept value the tests send and the exact content-type they expect back, so any
// parameter the relay added to the type, such as a charset, would fail the comparisons.
constexpr const char* NOSTR_JSON = "application/nostr+json";
// Far below libwebsockets' 10 s time-out, which is what a client waited for before.
constexpr double PROMPT_MS = 5000;

// Owns the parsed tree. Text that does not parse leaves root null, which cJSON_Delete and the
// cJSON type checks accept. Items looked up in root belong to the tree, so they must not be used
// after the json_doc is gone.
struct json_doc {
    cJSON* root;
    explicit json_doc(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~json_doc() { cJSON_Delete(root); }
    // A copy would delete the same tree a second time.
    json_doc(const json_doc&) = delete;
    json_doc& operator=(const json_doc&) = delete;
};

// Gives -1 when the member is absent or not a number, so a limit missing from the document shows
// up as a failed comparison and not as a null dereference.
double number_member(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// The marker "<absent>" tells a missing or non-string member apart from an empty string, which
// counts as present.
std::string string_member(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "<absent>";
}

// The methods are looked for as substrings, so their order and separators are free. EXPECT rather
// than ASSERT lets one answer report every header that is wrong.
void expect_cors(const http_answer_t& answer) {
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(answer.header("access-control-allow-headers").empty());
    EXPECT_NE(answer.header("access-control-allow-methods").find("GET"), std::string::npos);
    EXPECT_NE(answer.header("access-control-allow-methods").find("OPTIONS"), std::string::npos);
}

void print_elapsed(const char* what, const http_answer_t& answer) {
    std::printf("[   TIME   ] %s answered in %.1f ms\n", what, answer.elapsed_ms);
}

TEST_F(HttpAnswers, InformationDocumentForClientsThatAcceptNostrJson) {
    struct accept_case_t {
        const char* name;
        const char* target;
        const char* accept;
    };
    // The type has to be found inside a list, with a q parameter after it and in any letter case,
    // and on a path other than the root. A plain comparison of the whole header would pass only
    // the first and last cases.
    constexpr accept_case_t CASES[] = {
        {"exact media type", "/", "application/nostr+json"},
        {"among others", "/", "text/html, application/nostr+json;q=0.9, */*;q=0.1"},
        {"other case", "/", "Application/Nostr+JSON"},
        {"relay under a path, as behind a proxy", "/relay", "application/nostr+json"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const http_answer_t answer =
            http_fetch(relay.port, {"GET", c.target, {{"Accept", c.accept}}});
        ASSERT_TRUE(answer.received) << relay.output();
        print_elapsed(c.name, answer);
        EXPECT_LT(answer.elapsed_ms, PROMPT_MS);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type"), NOSTR_JSON);
        expect_cors(answer);
        // Has to stay in scope for the rest of the loop body, because software and nips point into
        // its tree.
        json_doc doc(answer.body);
        ASSERT_TRUE(cJSON_IsObject(doc.root)) << answer.body;
        EXPECT_EQ(string_member(doc.root, "name"), "ostrel");
        EXPECT_NE(string_member(doc.root, "description"), "<absent>");
        EXPECT_EQ(string_member(doc.root, "version"), OSTREL_VERSION);
        // An optional member: its absence passes, and when present only the start of its value is
        // checked.
        const cJSON* software = cJSON_GetObjectItemCaseSensitive(doc.root, "software");
        if (software != nullptr) {
            EXPECT_EQ(std::string(software->valuestring).rfind("http", 0), 0u);
        }
        const cJSON* nips = cJSON_GetObjectItemCaseSensitive(doc.root, "supported_nips");
        // A missing list has size 0 and stops the test here, before the items below are
        // dereferenced.
        ASSERT_EQ(cJSON_GetArraySize(nips), 4);
        EXPECT_EQ(cJSON_GetArrayItem(nips, 0)->valuedouble, 1);
        EXPECT_EQ(cJSON_GetArrayItem(nips, 1)->valuedouble, 11);
        EXPECT_EQ(cJSON_GetArrayItem(nips, 2)->valuedouble, 45);  // COUNT is on by default
        EXPECT_EQ(cJSON_GetArrayItem(nips, 3)->valuedouble, 77);
    }
}

TEST_F(HttpAnswers, LimitationNamesTheCompiledLimits) {
    const http_answer_t answer = http_fetch(relay.port, {"GET", "/", {{"Accept", NOSTR_JSON}}});
    ASSERT_TRUE(answer.received) << relay.output();
    json_doc doc(answer.body);
    const cJSON* limits = cJSON_GetObjectItemCaseSensitive(doc.root, "limitation");
    ASSERT_TRUE(cJSON_IsObject(limits)) << answer.body;
    struct limit_case_t {
        const char* name;
        double value;
    };
    // The expected values come from the constants of relay_limits.h and not from literals, so
    // changing a limit needs no edit here. The id length is the exception to a plain copy: the
    // document must give one less than SUBSCRIPTION_ID_SIZE.
    const limit_case_t CASES[] = {
        {"max_message_length", static_cast<double>(MAX_MESSAGE_SIZE)},
        {"max_subscriptions", MAX_SUBSCRIPTIONS_PER_CLIENT},
        {"max_filters", MAX_FILTERS_PER_SUBSCRIPTION},
        {"max_limit", MAX_QUERY_LIMIT},
        {"max_subid_length", static_cast<double>(SUBSCRIPTION_ID_SIZE - 1)},
        {"default_limit", DEFAULT_QUERY_LIMIT},
        {"max_filter_values", MAX_FILTER_VALUES},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(number_member(limits, c.name), c.value);
    }
    // cJSON_IsFalse also rejects a null item, so each flag must be present with the JSON value
    // false; leaving it out is not enough.
    for (const char* flag : {"auth_required", "payment_required", "restricted_writes"}) {
        SCOPED_TRACE(flag);
        EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(limits, flag)));
    }
}

TEST_F(HttpAnswers, EveryOtherRequestGetsAShortAnswerAtOnce) {
    struct plain_case_t {
        const char* name;
        http_request_t request;
        unsigned status;
        bool has_body;
    };
    const plain_case_t CASES[] = {
        {"page on /", {"GET", "/", {}}, 200, true},
        {"browser on /", {"GET", "/", {{"Accept", "text/html,*/*;q=0.8"}}}, 200, true},
        {"other path", {"GET", "/favicon.ico", {}}, 404, true},
        {"HEAD", {"HEAD", "/", {}}, 200, false},
        {"CORS preflight",
         {"OPTIONS",
          "/",
          {{"Origin", "https://client.example"},
           {"Access-Control-Request-Method", "GET"},
           {"Access-Control-Request-Headers", "accept"}}},
         200,
         false},
        {"POST", {"POST", "/", {{"Content-Type", "application/json"}}}, 405, true},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const http_answer_t answer = http_fetch(relay.port, c.request);
        ASSERT_TRUE(answer.received) << relay.output();
        print_elapsed(c.name, answer);
        EXPECT_LT(answer.elapsed_ms, PROMPT_MS);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(!answer.body.empty(), c.has_body) << answer.body;
        // Holds for the 404 and 405 answers too; without these headers a browser hides the answer
        // from a page of another origin.
        expect_cors(answer);
        if (c.has_body) {
            EXPECT_EQ(answer.header("content-type").rfind("text/plain", 0), 0u);
        }
    }
}

TEST_F(HttpAnswers, HeadHasTheHeadersOfGet) {
    const http_answer_t get = http_fetch(relay.port, {"GET", "/", {{"Accept", NOSTR_JSON}}});
    const http_answer_t head = http_fetch(relay.port, {"HEAD", "/", {{"Accept", NOSTR_JSON}}});
    ASSERT_TRUE(get.received && head.received) << relay.output();
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), NOSTR_JSON);
    // HEAD sends no body but must announce the length GET would send, so the size of the body
    // fetched just before is the expected value.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpAnswers, ConnectionStaysOpenForTheNextRequest) {
    // A preflight without a body and a 404 stand between two equal requests. If either closed the
    // connection or left stray bytes on it, the number of answers or the last body would be wrong.
    const auto answers = http_exchange(relay.port, {{"GET", "/", {{"Accept", NOSTR_JSON}}},
                                                    {"OPTIONS", "/", {}},
                                                    {"GET", "/missing", {}},
                                                    {"GET", "/", {{"Accept", NOSTR_JSON}}}});
    ASSERT_EQ(answers.size(), 4u) << relay.output();
    EXPECT_TRUE(answers[0].keep_alive);
    EXPECT_EQ(answers[2].status, 404u);
    EXPECT_EQ(answers[3].body, answers[0].body);
}

// HTTP/1.0 has no persistent connections by default, so the relay must close after the answer. A
// raw socket is used to write the request line by hand and to watch for the close.
TEST_F(HttpAnswers, HttpTenRequestIsAnsweredAndClosed) {
    raw_socket s;
    ASSERT_TRUE(s.connect(relay.port));
    ASSERT_TRUE(s.send("GET / HTTP/1.0\r\nAccept: application/nostr+json\r\n\r\n"));
    std::string answer = s.read(5000);  // to the end of the headers
    // Reads again only when the first read stopped right after the blank line. With 200 bytes read
    // and the blank line at 196, 196 + 4 equals the size and the body is still to come; a larger
    // size means part of the body is already there.
    if (answer.find("\r\n\r\n") + 4 == answer.size()) answer += s.read(5000);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"supported_nips\""), std::string::npos) << answer;
    EXPECT_TRUE(s.wait_closed(5000));
}

TEST_F(HttpAnswers, WebSocketUpgradesGoOnBesideHttp) {
    ASSERT_TRUE(http_fetch(relay.port, {"GET", "/", {{"Accept", NOSTR_JSON}}}).received);
    for (const bool subprotocol : {true, false}) {
        SCOPED_TRACE(subprotocol ? "subprotocol named" : "no subprotocol");
        ws_test_client client;
        ASSERT_TRUE(client.connect(relay.port, subprotocol));
        // Nothing is published in this test, so no stored event can come before the EOSE and the
        // first message read must be the EOSE itself.
        ASSERT_TRUE(client.send_text(R"(["REQ","after-http",{"limit":1}])"));
        const auto eose = client.read(5000);
        ASSERT_TRUE(eose.has_value()) << relay.output();
        EXPECT_EQ(*eose, "[\"EOSE\", \"after-http\"]");
    }
    // One line for each of the two upgrades; the plain fetch at the start must not be logged as a
    // WebSocket connection.
    EXPECT_EQ(count_occurrences(relay.output(), "WebSocket connection established"), 2u);
}

}  // namespace
