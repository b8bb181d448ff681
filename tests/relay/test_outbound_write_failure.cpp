// A socket write that fails closes the connection, as the library asks: the backlog is dropped,
// nothing more is queued for it, the library is told to close it, and one WARNING line says
// why. This program puts its own versions of the few libwebsockets calls the sender makes in
// place of the library's, so that lws_write can fail on demand.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "outbound.h"
#include "websocket_server.h"

namespace {

struct fake_socket_t {
    alignas(16) char handle[16];  // stands for the connection's wsi
    per_session_data pss;
    int write_result;  // what lws_write returns
    int writes;
    int closes;  // lws_set_timeout calls that close the connection at once
};
fake_socket_t g_socket;

struct lws* fake_wsi() {
    return reinterpret_cast<struct lws*>(g_socket.handle);
}

}  // namespace

extern "C" void* lws_wsi_user(struct lws*) { return &g_socket.pss; }
extern "C" int lws_send_pipe_choked(struct lws*) { return 0; }
extern "C" int lws_partial_buffered(struct lws*) { return 0; }
extern "C" int lws_callback_on_writable(struct lws*) { return 1; }
extern "C" int lws_write(struct lws*, unsigned char*, size_t len, enum lws_write_protocol) {
    ++g_socket.writes;
    return g_socket.write_result < 0 ? g_socket.write_result : static_cast<int>(len);
}
extern "C" void lws_set_timeout(struct lws*, enum pending_timeout, int secs) {
    if (secs == LWS_TO_KILL_ASYNC) ++g_socket.closes;
}

namespace {

class OutboundWriteFailure : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&g_socket, 0, sizeof g_socket);
        g_socket.pss.established = 1;
        g_socket.pss.wsi = fake_wsi();
        std::strcpy(g_socket.pss.client_ip, "192.0.2.7");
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
