// The outbound queue end to end: a large stored answer arrives whole and in order, also to a
// client that pauses reading; a client that never reads is closed once past the queue cap
// while another client goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "event_signer.h"
#include "relay_process.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

constexpr int EVENT_COUNT = 1000;
constexpr int CONTENT_BYTES = 6 * 1024;

struct OutboundDelivery : relay_test {
    void SetUp() override {
        relay_test::SetUp();
        if (HasFatalFailure()) return;
        // 1000 events of 6 KiB content; event n has created_at n, so newest first is 999..0.
        std::string error;
        ASSERT_TRUE(sql_exec(relay.db_path(),
                             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < " +
                                 std::to_string(EVENT_COUNT - 1) +
                                 ") "
                                 "INSERT INTO events (id, pubkey, created_at, kind, event_type, "
                                 "content, sig, tags) SELECT printf('%064d', i), 'pk', i, 1, "
                                 "'regular', printf('%06d', i) || replace(hex(zeroblob(" +
                                 std::to_string(CONTENT_BYTES / 2) +
                                 ")), '0', 'c'), 'sig', '[]' "
                                 "FROM n;",
                             &error))
            << error;
    }
};

// Reads the whole answer to a REQ of all events and checks that each arrives whole, in order.
void expect_whole_answer(ws_test_client& client) {
    for (int i = EVENT_COUNT - 1; i >= 0; --i) {
        auto message = client.read(10000);
        ASSERT_TRUE(message.has_value()) << "missing event " << i;
        char number[8];
        std::snprintf(number, sizeof number, "%06d", i);
        const size_t at = message->find("\"content\":\t\"");
        ASSERT_NE(at, std::string::npos) << message->substr(0, 200);
        ASSERT_EQ(message->substr(at + 12, 6), number);
        ASSERT_EQ(message->find(std::string(CONTENT_BYTES, 'c'), at), at + 18);
        ASSERT_EQ(message->back(), ']');
    }
    auto eose = client.read(10000);
    ASSERT_TRUE(eose.has_value());
    EXPECT_EQ(*eose, "[\"EOSE\", \"all\"]");
}

TEST_F(OutboundDelivery, LargeAnswerArrivesWholeAndInOrder) {
    const std::string request = "[\"REQ\",\"all\",{\"limit\":" + std::to_string(EVENT_COUNT) + "}]";
    ws_test_client reader, pauser;
    ASSERT_TRUE(reader.connect(relay.port));
    ASSERT_TRUE(pauser.connect(relay.port));
    ASSERT_TRUE(reader.send_text(request));
    ASSERT_TRUE(pauser.send_text(request));
    expect_whole_answer(reader);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    expect_whole_answer(pauser);
}

// Stored answers stream, so what piles up for a client that never reads is live traffic.
TEST_F(OutboundDelivery, ClientThatNeverReadsIsClosedPastTheCap) {
    ws_test_client silent, other;
    ASSERT_TRUE(silent.connect(relay.port));
    ASSERT_TRUE(other.connect(relay.port));
    ASSERT_TRUE(silent.send_text("[\"REQ\",\"live\",{\"kinds\":[1],\"since\":1700000000}]"));
    ASSERT_TRUE(relay.wait_for_output("Added subscription 'live'"));
    // 3000 events of 12 KiB are about 37 MB, past 16 MiB however much the sockets took.
    const test_signer_t signer = make_test_signer(61);
    const std::string content(2 * CONTENT_BYTES, 'l');
    constexpr int PUBLISHED = 3000;
    for (int i = 0; i < PUBLISHED; ++i) {
        ASSERT_TRUE(other.send_text(
            "[\"EVENT\"," +
            sign_test_event(signer, {.created_at = 1700000000 + i, .content = content}) + "]"));
    }
    for (int i = 0; i < PUBLISHED; ++i) ASSERT_TRUE(other.read(20000).has_value()) << i;
    EXPECT_TRUE(relay.wait_for_output("more than 16777216 bytes waiting to be sent", 10000));
    EXPECT_TRUE(relay.wait_for_output("WebSocket connection closed", 10000));
    const std::string request =
        "[\"REQ\",\"all\",{\"until\":1699999999,\"limit\":" + std::to_string(EVENT_COUNT) + "}]";
    ASSERT_TRUE(other.send_text(request));
    expect_whole_answer(other);
}

}  // namespace
