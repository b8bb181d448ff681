// Connection faults: running out of descriptors, a low soft open-files limit, and handshakes
// that never finish. After each the relay still serves a normal client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "raw_socket.h"
#include "relay_launch.h"
#include "relay_messages.h"
#include "relay_process.h"
#include "relay_test.h"
#include "ws_test_client.h"

namespace {

bool start_with_open_files(relay_process& relay, rlim_t soft, rlim_t hard) {
    relay_launch_t launch;
    launch.open_files_soft = soft;
    launch.open_files_hard = hard;
    return launch_relay(relay, launch);
}

// Each test starts the relay in its own way.
struct relay_fixture : relay_test {
    bool start_in_setup() const override { return false; }
};

using OpenFiles = relay_fixture;
using Handshakes = relay_fixture;

TEST_F(OpenFiles, MoreClientsThanDescriptorsWaitInsteadOfSpinning) {
    ASSERT_TRUE(start_with_open_files(relay, 128, 128));
    EXPECT_TRUE(relay.wait_for_output("open files limit 128: 64 descriptors for connections"));

    // Twice as many clients as descriptors: the excess waits in the listen backlog.
    std::vector<std::unique_ptr<raw_socket>> crowd;
    for (int i = 0; i < 200; ++i) {
        auto s = std::make_unique<raw_socket>();
        ASSERT_TRUE(s->connect(relay.port));
        ASSERT_TRUE(s->send(websocket_upgrade_request()));
        crowd.push_back(std::move(s));
    }
    // Clients taken in answer at once; a short wait settles the first wave.
    const auto count_upgraded = [&](size_t from, size_t to) {
        size_t upgraded = 0;
        for (size_t i = from; i < to; ++i) {
            if (crowd[i]->read(i == from ? 1000 : 5).rfind("HTTP/1.1 101", 0) == 0) ++upgraded;
        }
        return upgraded;
    };
    EXPECT_TRUE(relay.wait_for_output("WebSocket connection established", 5000, 32));
    const size_t upgraded = count_upgraded(0, crowd.size());
    EXPECT_GT(upgraded, 0u);
    EXPECT_LE(upgraded, 64u);
    // libwebsockets 4.1 left to itself retried the failing accept in a tight loop and wrote
    // "accept: errno 24" each time.
    EXPECT_EQ(relay.errors().find("accept"), std::string::npos) << relay.errors().substr(0, 512);

    // Once the first wave leaves, the waiting clients are taken in.
    for (size_t i = 0; i < crowd.size() / 2; ++i) crowd[i]->close();
    EXPECT_TRUE(relay.wait_for_output("WebSocket connection established", 5000, upgraded + 1));
    EXPECT_GT(count_upgraded(crowd.size() / 2, crowd.size()), 0u);
    crowd.clear();
    EXPECT_TRUE(serves_a_new_client(relay.port));
    EXPECT_EQ(relay.errors().find("accept"), std::string::npos);
}

TEST_F(OpenFiles, LowSoftLimitIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1024) GTEST_SKIP() << "hard open-files limit below 1024";
    ASSERT_TRUE(start_with_open_files(relay, 64, limit.rlim_max));
    const std::string expected =
        "open files limit " + std::to_string(limit.rlim_max < 65536 ? limit.rlim_max : 65536);
    EXPECT_TRUE(relay.wait_for_output(expected)) << relay.output();

    // Far more clients than the soft limit at start allowed, all served.
    std::vector<std::unique_ptr<ws_test_client>> clients;
    for (int i = 0; i < 150; ++i) {
        auto client = std::make_unique<ws_test_client>();
        ASSERT_TRUE(client->connect(relay.port)) << "client " << i;
        clients.push_back(std::move(client));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(
            clients[i]->send_text("[\"REQ\",\"s" + std::to_string(i) + "\",{\"limit\":0}]"));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        const auto eose = clients[i]->read(5000);
        ASSERT_TRUE(eose.has_value()) << "client " << i;
        EXPECT_NE(eose->find("EOSE"), std::string::npos) << *eose;
    }
    EXPECT_EQ(relay.errors().find("accept"), std::string::npos);
}

TEST_F(Handshakes, StalledHandshakesDoNotKeepOthersOut) {
    ASSERT_TRUE(relay.start());
    // More stalled handshakes than the fixed pool of 16 that the relay had: with it, the next
    // client queued behind them all and was dropped by its own time-out before its turn came.
    const std::string request = websocket_upgrade_request();
    std::vector<std::unique_ptr<raw_socket>> stalled;
    for (int i = 0; i < 48; ++i) {
        auto s = std::make_unique<raw_socket>();
        ASSERT_TRUE(s->connect(relay.port));
        ASSERT_TRUE(s->send(request.substr(0, 20)));
        stalled.push_back(std::move(s));
    }
    // A stalled handshake can still finish, and new clients are served beside the rest.
    ASSERT_TRUE(stalled.front()->send(request.substr(20)));
    EXPECT_EQ(stalled.front()->read(5000).rfind("HTTP/1.1 101", 0), 0u);
    // The old pool let a new client in only when the stalled ones were dropped, ten seconds on.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        raw_socket probe;
        ASSERT_TRUE(probe.connect(relay.port));
        EXPECT_TRUE(probe.websocket_handshake(5000));
    }
    EXPECT_TRUE(serves_a_new_client(relay.port));
}

}  // namespace
