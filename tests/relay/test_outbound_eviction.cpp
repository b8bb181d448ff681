// Whom the budget of all outbound queues closes: the connection whose client has gone longest
// without taking a write, not the one holding the most, so a reader whose big backlog moves
// outlasts a client that stalled with less; and the close takes no connection's session lock,
// since it runs inside the broadcast's hold of the manager's lock. Connections are fakes
// (fake_lws.h) whose sockets choke on demand; the budget is lowered to a few messages.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>

#include "fake_lws.h"
#include "net/outbound.h"
#include "net/websocket_server.h"
#include "relay_limits.h"

namespace {

// Larger than a write batch, so each message is one write.
constexpr size_t MESSAGE_BYTES = 70000;

class OutboundEviction : public ::testing::Test {
protected:
    fake_socket_t first{}, second{};

    void SetUp() override {
        g_limits.outbound_total_bytes = 4 * MESSAGE_BYTES + 10;
        for (fake_socket_t* s : {&first, &second}) {
            open_fake_socket_at(s, s == &first ? "192.0.2.1" : "192.0.2.2");
            pthread_mutex_init(&s->pss.session_lock, nullptr);
            s->choked = 1;  // neither client reads until a test says so
            outbound_register_connection(&s->pss);
        }
    }
    void TearDown() override {
        for (fake_socket_t* s : {&first, &second}) {
            outbound_unregister_connection(&s->pss);
            outbound_queue_clear(&s->pss.outbound);
            pthread_mutex_destroy(&s->pss.session_lock);
        }
        g_limits.outbound_total_bytes = MAX_OUTBOUND_TOTAL_BYTES;
    }

    static int send(fake_socket_t* s, int messages = 1) {
        const std::string text(MESSAGE_BYTES, 'x');
        const outbound_part_t part = {text.data(), text.size()};
        for (int i = 0; i < messages; ++i) {
            if (send_relay_text(fake_wsi(s), &part, 1, OUTBOUND_PLAIN) != 0) return -1;
        }
        return 0;
    }
    // The client takes one write: its queue moves.
    static void read_one(fake_socket_t* s) {
        s->writes_left = 1;
        write_queued_messages(fake_wsi(s));
    }
    static std::string budget_line(const char* ip) {
        return "\033[33m[WARNING]\033[0m Closing connection from " + std::string(ip) +
               ": more than " + std::to_string(4 * MESSAGE_BYTES + 10) +
               " bytes waiting to be sent to all connections\n";
    }
};

TEST_F(OutboundEviction, StalledClientGoesBeforeABiggerBacklogThatMoves) {
    ASSERT_EQ(send(&first, 3), 0);  // the first client's queue starts to fill first
    ASSERT_EQ(send(&second), 0);    // the second's later, and it never reads
    read_one(&first);
    ASSERT_EQ(send(&first), 0);
    ASSERT_GT(first.pss.outbound.queued_bytes, second.pss.outbound.queued_bytes);

    testing::internal::CaptureStdout();
    EXPECT_EQ(send(&first), 0);  // past the budget
    EXPECT_EQ(testing::internal::GetCapturedStdout(), budget_line("192.0.2.2"));
    EXPECT_EQ(second.closes, 1);
    EXPECT_EQ(second.pss.outbound.queued_bytes, 0u);
    EXPECT_EQ(first.closes, 0);
    EXPECT_EQ(first.pss.outbound.queued_bytes, 4 * MESSAGE_BYTES);
}

TEST_F(OutboundEviction, QueueThatEmptiedWaitsFromItsNextMessage) {
    ASSERT_EQ(send(&first), 0);
    ASSERT_EQ(send(&second), 0);
    read_one(&first);  // all it had went out: its stall starts again with its next message
    ASSERT_EQ(first.pss.outbound.queued_bytes, 0u);
    ASSERT_EQ(send(&first, 3), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(send(&first), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), budget_line("192.0.2.2"));
    EXPECT_EQ(second.closes, 1);
    EXPECT_EQ(first.closes, 0);
}

TEST_F(OutboundEviction, SenderItselfIsClosedWhenItStalledLongest) {
    ASSERT_EQ(send(&first, 3), 0);
    ASSERT_EQ(send(&second), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send(&first, 1), -1);  // it is the one closed, so its message is not queued
    EXPECT_EQ(testing::internal::GetCapturedStdout(), budget_line("192.0.2.1"));
    EXPECT_EQ(first.closes, 1);
    EXPECT_EQ(first.pss.outbound.queued_bytes, 0u);
    EXPECT_EQ(second.closes, 0);
}

// The broadcast sends while it holds the manager's subscriptions_lock, and the documented order
// is a session_lock before that lock: a close that took the closed connection's session_lock
// there could deadlock against a thread holding both the other way. Here the connections'
// locks are held by another thread, and the close must not wait for them.
TEST_F(OutboundEviction, ClosingTakesNoSessionLock) {
    ASSERT_EQ(send(&first, 3), 0);
    ASSERT_EQ(send(&second), 0);
    read_one(&first);
    for (fake_socket_t* s : {&first, &second}) {
        ASSERT_EQ(pthread_mutex_lock(&s->pss.session_lock), 0);
    }
    testing::internal::CaptureStdout();
    auto closing = std::async(std::launch::async, [&] { return send(&first, 2); });
    const bool finished = closing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    for (fake_socket_t* s : {&first, &second}) {
        ASSERT_EQ(pthread_mutex_unlock(&s->pss.session_lock), 0);
    }
    EXPECT_EQ(closing.get(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(finished) << "the close waited for the session lock";
    EXPECT_EQ(second.closes, 1);
}

}  // namespace
