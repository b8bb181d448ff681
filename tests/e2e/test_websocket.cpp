// The WebSocket endpoint: subprotocols, connection lines, bad frames and plain HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "relay_process.h"
#include "relay_test.h"
#include "ws_test_client.h"

namespace {

using WebSocket = relay_test;

TEST_F(WebSocket, ServesClientsWithAndWithoutTheSubprotocol) {
    struct subprotocol_case_t {
        const char* name;
        bool ask;
        const char* accepted;
    };
    constexpr subprotocol_case_t CASES[] = {
        {"named", true, "nostr-relay-protocol"},
        {"none", false, ""},
    };
    // The relay's output accumulates over both passes, so the number of lines to wait for grows
    // with each connection: the second pass waits for two, since one would already be there from
    // the first.
    size_t connections = 0;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        ws_test_client client;
        ASSERT_TRUE(client.connect(relay.port, c.ask));
        EXPECT_EQ(client.accepted_subprotocol(), c.accepted);
        ++connections;
        EXPECT_TRUE(relay.wait_for_output("WebSocket connection established", 5000, connections));
        client.close();
        EXPECT_TRUE(relay.wait_for_output("WebSocket connection closed", 5000, connections));
    }
}

// A text frame must hold valid UTF-8, and the bytes ff and fe never occur in it, so this message
// costs the offender its connection. The bystander connects first, to show that a connection
// already open outlives it.
TEST_F(WebSocket, InvalidUtf8ClosesOnlyThatConnection) {
    ws_test_client bystander, offender;
    ASSERT_TRUE(bystander.connect(relay.port));
    ASSERT_TRUE(offender.connect(relay.port));
    ASSERT_TRUE(offender.send_text(std::string("[\"REQ\",\"\xff\xfe\"]")));
    EXPECT_FALSE(offender.read(5000).has_value());
    // An empty read could also mean that the time ran out; this tells a closed connection from a
    // silent one.
    EXPECT_TRUE(offender.closed());
    // The other connection is still served.
    ASSERT_TRUE(bystander.send_text("[\"REQ\",\"still-here\",{}]"));
    const auto answer = bystander.read(5000);
    ASSERT_TRUE(answer.has_value()) << relay.output();
    EXPECT_NE(answer->find("still-here"), std::string::npos);
}

// WebSocket demands UTF-8 of text frames only, so here the bad bytes cost the message and not the
// connection.
TEST_F(WebSocket, BinaryFrameWithInvalidUtf8IsDroppedAndTheConnectionGoesOn) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    // c3 opens a two-byte sequence, but 28 is "(" and no continuation byte; ff is invalid
    // anywhere.
    ASSERT_TRUE(client.send_binary("[\"REQ\",\"\xc3\x28\",{\"#t\":[\"\xff\"]}]"));
    ASSERT_TRUE(client.send_binary("[\"REQ\",\"valid\",{}]"));
    // No answer to the first: the next message is the EOSE of the second.
    const auto answer = client.read(5000);
    ASSERT_TRUE(answer.has_value()) << relay.output();
    EXPECT_EQ(*answer, "[\"EOSE\", \"valid\"]");
    // One line for two REQs: the first was dropped before it was handled as a REQ.
    EXPECT_EQ(count_occurrences(relay.output(), "Handling REQ message"), 1u);
}

TEST_F(WebSocket, PlainHttpRequestIsNoWebSocketConnection) {
    // A plain request is answered (test_http_answers.cpp) without reaching the relay's
    // connection handling, and a WebSocket client beside it is served as usual.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(relay.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // The socket stays open until the end of the test, so the WebSocket client connects while this
    // one is still held.
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));

    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    ASSERT_TRUE(client.send_text("[\"REQ\",\"beside-http\",{}]"));
    EXPECT_TRUE(client.read(5000).has_value()) << relay.output();
    // The client's REQ has been answered by now, so its own line is the one counted; a second
    // would come from the plain request.
    EXPECT_EQ(count_occurrences(relay.output(), "WebSocket connection established"), 1u);
    close(fd);
}

}  // namespace
