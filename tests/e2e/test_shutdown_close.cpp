// At SIGINT or SIGTERM every client gets what was queued for it and then a close frame with
// 1001 (going away), so that it reconnects at once instead of seeing the connection drop
// (1006); a client that does not read holds the shutdown only for a bounded wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "relay_messages.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

struct ShutdownClose : relay_test {
    bool start_in_setup() const override { return false; }
};

// Reads until the connection closes; the messages counted in *count, the last one in *last.
void read_to_close(ws_test_client& client, size_t* count, std::string* last) {
    while (auto message = client.read(10000)) {
        ++*count;
        *last = *message;
    }
}

TEST_F(ShutdownClose, ClientsGetTheirQueuedMessagesThenGoingAway) {
    ASSERT_TRUE(relay.prepare());
    ASSERT_TRUE(sql_store_plain_events(relay.db_path(), 5000, 4000));
    ASSERT_TRUE(relay.start()) << relay.output() << relay.errors();
    ws_test_client idle, answered, never_reads;
    for (ws_test_client* c : {&idle, &answered, &never_reads}) {
        ASSERT_TRUE(c->connect(relay.port));
    }
    ASSERT_TRUE(request_stored_ids(idle, "live", "{\"limit\":0}").has_value());
    // An answer of some 20 MB that its client never takes.
    ASSERT_TRUE(never_reads.send_text("[\"REQ\",\"big\",{\"limit\":5000}]"));
    ASSERT_TRUE(answered.send_text("[\"REQ\",\"small\",{\"limit\":20}]"));
    ASSERT_TRUE(relay.wait_for_output("Total events sent: 20"));

    std::thread stopping([&] { EXPECT_EQ(relay.stop(SIGINT), 0); });
    size_t count = 0;
    std::string last;
    read_to_close(answered, &count, &last);
    EXPECT_EQ(count, 21u);  // the 20 events and EOSE, all before the close frame
    EXPECT_EQ(last, "[\"EOSE\", \"small\"]");
    EXPECT_EQ(answered.close_code(), 1001);
    count = 0;
    read_to_close(idle, &count, &last);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(idle.close_code(), 1001);
    // The client that does not read held the shutdown only for a while.
    stopping.join();
    EXPECT_NE(relay.output().find("Shutting down WebSocket server...\n"), std::string::npos);
    EXPECT_NE(relay.output().find("WebSocket relay shut down cleanly\n"), std::string::npos);
}

}  // namespace
