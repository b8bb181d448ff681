// What a hostile client cannot do to the relay's memory: have the budget of all outbound queues
// close the very connection whose stored answer is streaming (its answer was freed under the
// stream, a use after free under the sanitizer), hold an incomplete message for ever, or have
// many incomplete messages pass their bound of all connections. The relay runs with its limits
// lowered for the test through the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "raw_socket.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

// A relay started with the lowered limits given as environment variables.
struct lowered_relay : relay_test {
    bool start_in_setup() const override { return false; }
    void start_with(const std::vector<std::pair<std::string, std::string>>& limits) {
        for (const auto& [name, value] : limits) setenv(name.c_str(), value.c_str(), 1);
        const bool started = relay.start();
        for (const auto& [name, value] : limits) unsetenv(name.c_str());
        ASSERT_TRUE(started) << relay.output() << relay.errors();
    }
};

// Whether text arrives on s within timeout_ms (raw reads wait out their whole time-out).
bool arrives(raw_socket& s, const std::string& text, int timeout_ms = 5000) {
    std::string got;
    for (int waited = 0; waited < timeout_ms && got.find(text) == std::string::npos; waited += 50)
        got += s.read(50);
    return got.find(text) != std::string::npos;
}

using BudgetWhileStreaming = lowered_relay;

// The stream's own queue passes the budget while its first page is produced, so the budget
// closes the connection being streamed from inside its own send; its answer stops there and is
// freed only when the connection has closed.
TEST_F(BudgetWhileStreaming, StreamingConnectionClosedByTheBudgetEndsItsAnswerSafely) {
    ASSERT_TRUE(relay.prepare());
    ASSERT_TRUE(sql_store_plain_events(relay.db_path(), 5000, 100));
    start_with({{"OSTREL_TEST_OUTBOUND_TOTAL_BYTES", "307200"}});
    ws_test_client never_reads;
    ASSERT_TRUE(never_reads.connect(relay.port));
    ASSERT_TRUE(never_reads.send_text("[\"REQ\",\"big\",{\"limit\":5000}]"));
    EXPECT_TRUE(
        relay.wait_for_output("Closing connection from 127.0.0.1: more than 307200 bytes "
                              "waiting to be sent to all connections",
                              10000));
    EXPECT_TRUE(relay.wait_for_output("Total events sent: "));
    EXPECT_TRUE(relay.wait_for_output("WebSocket connection closed", 5000));
    EXPECT_EQ(relay.output().find("Total events sent: 5000"), std::string::npos);
    EXPECT_TRUE(serves_a_new_client(relay.port));
}

using IncompleteMessages = lowered_relay;

struct incomplete_case_t {
    const char* name;
    std::string frames;  // what the client sends before it stalls
};

// Each way to leave a message unfinished holds the connection only for the time-out.
TEST_F(IncompleteMessages, ConnectionIsClosedWhenItsMessageStaysIncomplete) {
    start_with({{"OSTREL_TEST_INCOMPLETE_TIMEOUT_SECONDS", "1"}});
    const std::string req = "[\"REQ\",\"slow\",{\"limit\":0}]";
    const incomplete_case_t cases[] = {
        {"first fragment of a message", websocket_frame(0x1, req.substr(0, 10), false)},
        {"frame shorter than its length",
         websocket_frame(0x1, std::string(20000, ' '), true, 100000)},
        {"oversized message being dropped",
         websocket_frame(0x1, std::string(140 * 1024, ' '), false)},
    };
    size_t closed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_socket stalled;
        ASSERT_TRUE(stalled.connect(relay.port));
        ASSERT_TRUE(stalled.websocket_handshake());
        ASSERT_TRUE(stalled.send(c.frames));
        EXPECT_TRUE(relay.wait_for_output(
            "Closing connection from 127.0.0.1: a message stayed incomplete for 1 s", 10000,
            ++closed));
        EXPECT_TRUE(stalled.wait_closed(5000));
    }

    // A message finished in time is answered, and its connection outlives the time-out.
    raw_socket finishes;
    ASSERT_TRUE(finishes.connect(relay.port));
    ASSERT_TRUE(finishes.websocket_handshake());
    ASSERT_TRUE(finishes.send(websocket_frame(0x1, req.substr(0, 10), false)));
    ASSERT_TRUE(finishes.send(websocket_frame(0x0, req.substr(10), true)));
    EXPECT_TRUE(arrives(finishes, "EOSE"));
    EXPECT_FALSE(finishes.wait_closed(2500));
    EXPECT_EQ(count_occurrences(relay.output(), "stayed incomplete"), closed);
    EXPECT_TRUE(serves_a_new_client(relay.port));
}

// Incomplete messages of all connections together stay within their bound: the connection
// whose piece would pass it is closed, the others finish theirs, and the room comes back.
TEST_F(IncompleteMessages, BoundOfAllConnectionsClosesTheOneThatPassesIt) {
    start_with({{"OSTREL_TEST_INCOMPLETE_TOTAL_BYTES", "250000"}});
    // A REQ padded with blanks to 100 KB, sent as a first fragment and a last one.
    const std::string req = "[\"REQ\",\"padded\",{\"limit\":0}]" + std::string(100000, ' ');
    const auto start = [&](raw_socket& s) {
        return s.connect(relay.port) && s.websocket_handshake() &&
               s.send(websocket_frame(0x1, req.substr(0, req.size() - 10), false));
    };
    std::vector<std::unique_ptr<raw_socket>> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(std::make_unique<raw_socket>());
        ASSERT_TRUE(start(*senders.back()));
    }
    EXPECT_TRUE(
        relay.wait_for_output("Closing connection from 127.0.0.1: more than 250000 bytes "
                              "of incomplete messages from all connections",
                              10000));
    size_t answered = 0;
    for (auto& s : senders) {
        if (!s->send(websocket_frame(0x0, req.substr(req.size() - 10), true))) continue;
        if (arrives(*s, "EOSE", 3000)) ++answered;
    }
    EXPECT_EQ(answered, 2u);
    EXPECT_EQ(count_occurrences(relay.output(), "of incomplete messages from all"), 1u);

    // The finished messages and the closed connection's pieces gave their room back: two
    // more fit at once.
    raw_socket again[2];
    for (raw_socket& s : again) ASSERT_TRUE(start(s));
    for (raw_socket& s : again) {
        ASSERT_TRUE(s.send(websocket_frame(0x0, req.substr(req.size() - 10), true)));
        EXPECT_TRUE(arrives(s, "EOSE"));
    }
    EXPECT_EQ(count_occurrences(relay.output(), "of incomplete messages from all"), 1u);
}

}  // namespace
