// A socket write that fails closes the connection, as the library asks: the backlog is dropped,
// nothing more is queued for it, the library is told to close it, and one WARNING line says
// why. The sender's libwebsockets calls are this program's own (fake_lws.h), so that lws_write
// can fail on demand.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "fake_lws.h"
#include "net/outbound.h"
#include "net/websocket_server.h"

namespace {

class OutboundWriteFailure : public ::testing::Test {
protected:
    void SetUp() override {
        open_fake_socket("192.0.2.7");
        outbound_register_connection(&g_socket.pss);
    }
    void TearDown() override {
        outbound_unregister_connection(&g_socket.pss);
        outbound_queue_clear(&g_socket.pss.outbound);
    }

    static int send(const std::string& text) {
        const outbound_part_t part = {text.data(), text.size()};
        return send_relay_text(fake_wsi(), &part, 1, OUTBOUND_PLAIN);
    }
};

TEST_F(OutboundWriteFailure, WritingGoesOnWhileTheSocketTakesTheBytes) {
    ASSERT_EQ(send("[\"EOSE\",\"a\"]"), 0);
    ASSERT_EQ(send("[\"EOSE\",\"b\"]"), 0);
    write_queued_messages(fake_wsi());
    EXPECT_EQ(g_socket.writes, 1);  // both in one batch
    EXPECT_EQ(g_socket.closes, 0);
    EXPECT_EQ(g_socket.pss.outbound.queued_bytes, 0u);
    EXPECT_EQ(send("[\"EOSE\",\"c\"]"), 0);
}

TEST_F(OutboundWriteFailure, FailedWriteClosesTheConnectionAndDropsItsBacklog) {
    g_socket.write_result = -1;
    ASSERT_EQ(send("[\"EOSE\",\"a\"]"), 0);
    ASSERT_EQ(send(std::string(200000, 'x')), 0);  // too large for a batch: written alone
    testing::internal::CaptureStdout();
    write_queued_messages(fake_wsi());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_socket.writes, 1);
    EXPECT_EQ(g_socket.closes, 1);
    EXPECT_EQ(g_socket.pss.outbound.head, nullptr);
    EXPECT_EQ(g_socket.pss.outbound.queued_bytes, 0u);
    EXPECT_EQ(log,
              "\033[33m[WARNING]\033[0m Closing connection from 192.0.2.7: writing to its socket "
              "failed\n");
    // Nothing more is queued for a closing connection, and nothing more is written.
    EXPECT_EQ(send("[\"EOSE\",\"b\"]"), -1);
    write_queued_messages(fake_wsi());
    EXPECT_EQ(g_socket.writes, 1);
}

}  // namespace
