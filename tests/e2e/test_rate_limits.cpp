// The rate limits through the real relay: EVENTs and REQs (with COUNTs) have buckets of their
// own per client address, shared by the address's connections; a client that keeps sending
// past a multiple of its budget is closed with 1008; connections per address are capped; and
// X-Forwarded-For names the client only when the peer is a trusted proxy, for the limits and
// for the audit's client_ip alike; an authenticated pubkey has buckets of its own, shared by
// every connection authenticated as it. Refill rates are one a minute, so no test waits on a clock.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/rate_limit.h"
#include "event_signer.h"
#include "handles.h"
#include "raw_socket.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_auth_helpers.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

const test_signer_t& alice() {
    static const test_signer_t signer = make_test_signer(41);
    return signer;
}

std::string event_number(int n) {
    test_event_t event;
    event.created_at = 1700000000 + n;
    event.content = "note " + std::to_string(n);
    return sign_test_event(alice(), event);
}

// A relay under a [rate_limits] section of the given lines.
struct limited_relay : relay_test {
    bool start_in_setup() const override { return false; }
    void start_with(const std::string& lines) {
        ASSERT_TRUE(relay.prepare());
        std::ofstream(relay.dir + "/limits.toml") << "[rate_limits]\n" << lines;
        relay.options = {"--config", "limits.toml"};
        ASSERT_TRUE(relay.start()) << relay.output() << relay.errors();
    }
    std::unique_ptr<ws_test_client> connect(const std::string& forwarded_for = "") {
        auto client = std::make_unique<ws_test_client>();
        EXPECT_TRUE(client->connect(relay.port, true, forwarded_for));
        return client;
    }
};

// The answer to a REQ or COUNT: the type of the first message that ends it ("EOSE", "COUNT"
// or "CLOSED") and, for CLOSED, its reason.
struct answer_t {
    std::string type;
    std::string reason;
};

answer_t ask(ws_test_client& client, const std::string& type, const std::string& sub_id) {
    client.send_text("[\"" + type + "\",\"" + sub_id + "\",{\"limit\":1}]");
    for (int i = 0; i < 20; ++i) {
        const std::optional<std::string> message = client.read();
        if (!message) return {"none", ""};
        if (message->find("\"EVENT\"") != std::string::npos) continue;
        json_ptr parsed(cJSON_Parse(message->c_str()));
        const cJSON* first = cJSON_GetArrayItem(parsed.get(), 0);
        const cJSON* third = cJSON_GetArrayItem(parsed.get(), 2);
        return {cJSON_IsString(first) ? first->valuestring : "?",
                cJSON_IsString(third) ? third->valuestring : ""};
    }
    return {"none", ""};
}

void expect_published(ws_test_client& client, int n, const std::string& reason) {
    const ok_reply_t ok = publish_event(client, event_number(n));
    ASSERT_TRUE(ok.received);
    EXPECT_EQ(ok.accepted, reason.empty()) << ok.message;
    EXPECT_EQ(ok.message, reason);
}

using EventRate = limited_relay;

// The burst passes, the next is refused; a second connection from the address shares the
// bucket; REQs are not charged to it.
TEST_F(EventRate, BurstPassesThenTheAddressIsRefused) {
    start_with("events_per_minute = 1\nevent_burst = 3\n");
    auto first = connect();
    for (int n = 0; n < 3; ++n) expect_published(*first, n, "");
    expect_published(*first, 3, RATE_LIMITED_EVENT);
    auto second = connect();
    expect_published(*second, 4, RATE_LIMITED_EVENT);
    EXPECT_EQ(ask(*second, "REQ", "r").type, "EOSE");
    EXPECT_TRUE(relay.wait_for_output("Rate limited an EVENT from 127.0.0.1"));
}

using ReqRate = limited_relay;

// REQs and COUNTs draw on one bucket; a refused one gets CLOSED and no EOSE, and EVENTs are not
// charged to it.
TEST_F(ReqRate, RequestsAndCountsShareABucket) {
    start_with("reqs_per_minute = 1\nreq_burst = 2\n");
    auto client = connect();
    EXPECT_EQ(ask(*client, "REQ", "a").type, "EOSE");
    EXPECT_EQ(ask(*client, "COUNT", "b").type, "COUNT");
    for (const char* type : {"REQ", "COUNT"}) {
        SCOPED_TRACE(type);
        const answer_t refused = ask(*client, type, "c");
        EXPECT_EQ(refused.type, "CLOSED");
        EXPECT_EQ(refused.reason, RATE_LIMITED_REQ);
    }
    expect_published(*client, 0, "");
    EXPECT_EQ(client->read(300), std::nullopt);  // no EOSE followed the refusals
}

using RateClose = limited_relay;

// Refusals past twice the burst close the connection with 1008, after the OKs before it.
TEST_F(RateClose, ClientThatKeepsGoingIsClosed) {
    start_with("events_per_minute = 1\nevent_burst = 2\nclose_multiple = 2\n");
    auto client = connect();
    for (int n = 0; n < 2; ++n) expect_published(*client, n, "");
    for (int n = 2; n < 6; ++n) expect_published(*client, n, RATE_LIMITED_EVENT);
    EXPECT_FALSE(client->closed());
    expect_published(*client, 6, RATE_LIMITED_EVENT);  // the fifth refusal
    EXPECT_EQ(client->read(), std::nullopt);
    EXPECT_TRUE(client->closed());
    EXPECT_EQ(client->close_code(), 1008);
    EXPECT_TRUE(relay.wait_for_output(
        "Closing connection from 127.0.0.1: it kept sending past its rate limit"));
    EXPECT_TRUE(serves_a_new_client(relay.port));
}

// Everything that arrives after the close was decided is left unhandled: the client's events in
// one write, the last one behind the refusal that closes; on the service thread, so each is
// answered in the read that brought it.
TEST_F(RateClose, MessagesAfterTheClosingRefusalAreNotHandled) {
    ASSERT_TRUE(relay.prepare());
    std::ofstream(relay.dir + "/limits.toml")
        << "[rate_limits]\nevents_per_minute = 1\nevent_burst = 2\nclose_multiple = 2\n";
    relay.options = {"--config", "limits.toml", "--verify-threads", "0"};
    ASSERT_TRUE(relay.start()) << relay.output();
    raw_socket s;
    ASSERT_TRUE(s.connect(relay.port));
    ASSERT_TRUE(s.websocket_handshake());
    std::string frames;
    for (int n = 0; n < 8; ++n)
        frames += websocket_frame(0x1, "[\"EVENT\"," + event_number(n) + "]");
    ASSERT_TRUE(s.send(frames));  // 2 pass, 5 refusals close, and one more
    const std::string close_1008 = std::string("\x03\xf0") + RATE_LIMITED_CLOSE;
    std::string received;
    for (int waited = 0; waited < 5000 && received.find(close_1008) == std::string::npos;
         waited += 50)
        received += s.read(50);
    EXPECT_NE(received.find(json_string_member(event_number(6), "id")), std::string::npos);
    EXPECT_EQ(received.find(json_string_member(event_number(7), "id")), std::string::npos);
    EXPECT_NE(received.find(close_1008), std::string::npos);
}

using ConnectionCap = limited_relay;

TEST_F(ConnectionCap, ConnectionPastTheCapIsClosedUntilOneLeaves) {
    start_with("max_connections_per_address = 2\n");
    auto first = connect();
    auto second = connect();
    auto third = connect();
    EXPECT_EQ(third->read(), std::nullopt);
    EXPECT_EQ(third->close_code(), 1008);
    EXPECT_EQ(ask(*second, "REQ", "s").type, "EOSE");
    third.reset();
    first->close();
    ASSERT_TRUE(relay.wait_for_output("WebSocket connection closed", 5000, 2));
    auto fourth = connect();
    EXPECT_EQ(ask(*fourth, "REQ", "f").type, "EOSE");
}

using ForwardedFor = limited_relay;

// Behind a trusted proxy each forwarded client has its own bucket, and the audit records the
// client: the header's rightmost address that is not itself a trusted proxy.
TEST_F(ForwardedFor, TrustedProxyNamesTheClient) {
    start_with("events_per_minute = 1\nevent_burst = 1\ntrusted_proxies = [\"127.0.0.0/8\"]\n");
    auto a = connect("203.0.113.7");
    auto b = connect("203.0.113.8");
    expect_published(*a, 0, "");
    expect_published(*b, 1, "");
    auto a_again = connect("203.0.113.7");
    expect_published(*a_again, 2, RATE_LIMITED_EVENT);
    auto chained = connect("198.51.100.9, 203.0.113.5, 127.0.0.9");
    EXPECT_EQ(ask(*chained, "REQ", "audited").type, "EOSE");
    EXPECT_EQ(sql_value(relay.db_path(),
                        "SELECT client_ip FROM subscription_events WHERE subscription_id = "
                        "'audited'"),
              "203.0.113.5");
    EXPECT_TRUE(relay.wait_for_output("Rate limited an EVENT from 203.0.113.7"));
}

// From a peer that is not a trusted proxy the header is ignored: every client is the peer.
TEST_F(ForwardedFor, HeaderFromAnUntrustedPeerIsIgnored) {
    start_with("events_per_minute = 1\nevent_burst = 1\ntrusted_proxies = [\"10.0.0.0/8\"]\n");
    auto a = connect("203.0.113.7");
    auto b = connect("203.0.113.8");
    expect_published(*a, 0, "");
    expect_published(*b, 1, RATE_LIMITED_EVENT);
    EXPECT_EQ(ask(*b, "REQ", "audited").type, "EOSE");
    EXPECT_EQ(sql_value(relay.db_path(),
                        "SELECT client_ip FROM subscription_events WHERE subscription_id = "
                        "'audited'"),
              "127.0.0.1");
}

using PubkeyRate = limited_relay;

// A pubkey's bucket follows it across connections (and addresses' buckets are off here): two
// connections authenticated as one pubkey share its burst; another pubkey, and a connection
// that has not authenticated, are not charged to it; a connection authenticated as both is
// refused while either bucket is empty.
TEST_F(PubkeyRate, ConnectionsAuthenticatedAsOnePubkeyShareItsBucket) {
    start_with(std::string("pubkey_events_per_minute = 1\npubkey_event_burst = 2\n") +
               "[auth]\nenabled = true\npublic_url = \"" + auth_test::CONFIGURED_URL + "\"\n");
    auto first = connect();
    auto second = connect();
    auto other = connect();
    auto anonymous = connect();
    ASSERT_TRUE(auth_test::authenticate(*first, auth_test::alice()));
    ASSERT_TRUE(auth_test::authenticate(*second, auth_test::alice()));
    const std::string other_challenge = auth_test::read_challenge(*other);
    ASSERT_TRUE(
        auth_test::send_auth(*other, auth_test::auth_event(auth_test::bob(), other_challenge))
            .accepted);
    expect_published(*first, 0, "");
    expect_published(*second, 1, "");
    expect_published(*first, 2, RATE_LIMITED_EVENT);
    expect_published(*second, 3, RATE_LIMITED_EVENT);
    expect_published(*other, 4, "");
    EXPECT_FALSE(auth_test::read_challenge(*anonymous).empty());
    for (int n = 5; n < 9; ++n) expect_published(*anonymous, n, "");
    // bob's bucket still holds one event, but alice's empty one refuses it once the connection
    // is authenticated as alice too.
    ASSERT_TRUE(
        auth_test::send_auth(*other, auth_test::auth_event(auth_test::alice(), other_challenge))
            .accepted);
    expect_published(*other, 9, RATE_LIMITED_EVENT);
}

}  // namespace
