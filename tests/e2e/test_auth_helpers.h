// What the AUTH end-to-end tests share: a relay started with an [auth] section, reading the
// challenge, signing and sending AUTH events, and reading the next relay message whole.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "event_signer.h"
#include "handles.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace auth_test {

// The URL the relays below are configured with, written as an operator might; AUTH events name
// it in its normal form.
constexpr const char* CONFIGURED_URL = "wss://Relay.Example.com:443/";
constexpr const char* RELAY_URL = "wss://relay.example.com";

inline const test_signer_t& alice() {  // an author
    static const test_signer_t signer = make_test_signer(71);
    return signer;
}
inline const test_signer_t& bob() {  // a recipient
    static const test_signer_t signer = make_test_signer(72);
    return signer;
}
inline const test_signer_t& eve() {  // neither
    static const test_signer_t signer = make_test_signer(73);
    return signer;
}

inline int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// One relay message: its type and its parse.
struct message_t {
    std::string type;
    std::string text;
    json_ptr array;
    const cJSON* at(int i) const { return cJSON_GetArrayItem(array.get(), i); }
    std::string str(int i) const { return json_string_element(array.get(), i, "<not a string>"); }
};

inline std::optional<message_t> next_message(ws_test_client& client, int timeout_ms = 5000) {
    const std::optional<std::string> text = client.read(timeout_ms);
    if (!text) return std::nullopt;
    message_t m{"", *text, json_ptr(cJSON_Parse(text->c_str()))};
    m.type = json_string_element(m.array.get(), 0);
    return m;
}

// Reads the next message, which must be ["AUTH", challenge]; "" when it is not.
inline std::string read_challenge(ws_test_client& client) {
    const auto m = next_message(client);
    if (!m || m->type != "AUTH" || cJSON_GetArraySize(m->array.get()) != 2) {
        ADD_FAILURE() << "no AUTH challenge: " << (m ? m->text : "nothing");
        return "";
    }
    return m->str(1);
}

inline std::string auth_tags(const std::string& relay, const std::string& challenge) {
    return "[[\"relay\",\"" + relay + "\"],[\"challenge\",\"" + challenge + "\"]]";
}

// A signed AUTH event of signer for challenge.
inline std::string auth_event(const test_signer_t& signer, const std::string& challenge,
                              const std::string& relay = RELAY_URL) {
    test_event_t e;
    e.kind = 22242;
    e.created_at = now();
    e.tags = auth_tags(relay, challenge);
    e.content = "";
    return sign_test_event(signer, e);
}

// Sends ["AUTH", event] and reads the next message, which must be its OK.
inline ok_reply_t send_auth(ws_test_client& client, const std::string& event) {
    ok_reply_t reply;
    if (!client.send_text("[\"AUTH\"," + event + "]")) return reply;
    const auto m = next_message(client);
    if (!m || m->type != "OK" || m->str(1) != json_string_member(event, "id")) {
        ADD_FAILURE() << "no OK for the AUTH event: " << (m ? m->text : "nothing");
        return reply;
    }
    reply.received = true;
    reply.accepted = cJSON_IsTrue(m->at(2));
    reply.message = m->str(3);
    return reply;
}

// Reads the on-connect challenge and authenticates as signer; true when accepted.
inline bool authenticate(ws_test_client& client, const test_signer_t& signer) {
    const std::string challenge = read_challenge(client);
    const ok_reply_t ok = send_auth(client, auth_event(signer, challenge));
    EXPECT_TRUE(ok.accepted) << ok.message;
    return ok.accepted;
}

// A relay started with the [auth] section given (and the rest of the file).
struct auth_relay_test : relay_test {
    virtual std::string config() const = 0;
    bool start_in_setup() const override { return false; }
    void SetUp() override {
        ASSERT_TRUE(relay.prepare());
        std::ofstream(relay.dir + "/auth.toml") << config();
        relay.options = {"--config", "auth.toml"};
        ASSERT_TRUE(relay.start()) << relay.output() << relay.errors();
    }
};

}  // namespace auth_test
