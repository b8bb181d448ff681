// The relay built under ThreadSanitizer, with its verification threads, serving 16 connections
// that each subscribe to every new event and publish events interleaved with REQs and CLOSEs: a
// data race between the service thread and the workers makes the sanitizer report it and the
// relay exit with its error status. Each connection also checks its OKs come in its order and
// that it receives every event published by all of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "event_signer.h"
#include "handles.h"
#include "relay_process.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

constexpr int CONNECTIONS = 16;
constexpr int EVENTS = 25;  // per connection: with 16 subscribers, 6,400 live deliveries

// Subscribes, waits until every connection has (subscribed), then publishes its events, a REQ and a
// CLOSE after every fifth; "" when every OK came true and in order and all the live events arrived,
// else what went wrong.
std::string publish_and_subscribe(int port, int connection, std::latch* subscribed) {
    ws_test_client client;
    const bool connected = client.connect(port);
    if (connected) client.send_text("[\"REQ\",\"live\",{\"kinds\":[1],\"limit\":0}]");
    const auto eose = connected ? client.read(20000) : std::nullopt;
    subscribed->arrive_and_wait();
    if (!eose || eose->find("EOSE") == std::string::npos) return "no EOSE";
    const test_signer_t signer = make_test_signer(static_cast<uint8_t>(connection + 1));
    std::vector<std::string> ids;
    for (int i = 0; i < EVENTS; ++i) {
        test_event_t e;
        e.created_at = 1700000000 + connection * 100 + i;
        e.content = "from " + std::to_string(connection) + " #" + std::to_string(i);
        const std::string event = sign_test_event(signer, e);
        ids.push_back(json_string_member(event, "id"));
        client.send_text("[\"EVENT\"," + event + "]");
        if (i % 5 == 4) {
            client.send_text("[\"REQ\",\"past\",{\"authors\":[\"" + signer.pubkey + "\"]}]");
            client.send_text("[\"CLOSE\",\"past\"]");
        }
    }
    size_t oks = 0, live = 0;
    while (oks < ids.size() || live < static_cast<size_t>(CONNECTIONS * EVENTS)) {
        const auto message = client.read(30000);
        if (!message)
            return "stopped after " + std::to_string(oks) + " OKs, " + std::to_string(live) +
                   " live events";
        json_ptr parsed(cJSON_Parse(message->c_str()));
        const std::string type = json_string_element(parsed.get(), 0);
        if (type == "OK") {
            if (json_string_element(parsed.get(), 1) != ids[oks] ||
                !cJSON_IsTrue(cJSON_GetArrayItem(parsed.get(), 2)))
                return "OK out of order or refused: " + *message;
            ++oks;
        } else if (type == "EVENT" && json_string_element(parsed.get(), 1) == "live") {
            ++live;
        }
    }
    return "";
}

TEST(RelayConcurrency, SixteenPublishingSubscribingConnectionsRaceFree) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    relay.port = find_free_port();
    ASSERT_TRUE(relay.start({"-p", std::to_string(relay.port), "--verify-threads", "4"}))
        << relay.output() << relay.errors();
    std::vector<std::string> failures(CONNECTIONS);
    std::latch subscribed(CONNECTIONS);
    std::vector<std::thread> threads;
    for (int c = 0; c < CONNECTIONS; ++c) {
        threads.emplace_back(
            [&, c] { failures[c] = publish_and_subscribe(relay.port, c, &subscribed); });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < CONNECTIONS; ++c) EXPECT_EQ(failures[c], "") << "connection " << c;
    EXPECT_EQ(relay.stop(SIGINT), 0);
    EXPECT_EQ(relay.errors().find("ThreadSanitizer"), std::string::npos) << relay.errors();
}

}  // namespace
