// The budget of all outbound queues may close the very connection whose stored answer is
// streaming, from inside its own send: its answer was freed under the stream (a use after free
// under the sanitizer). The relay runs with its budget lowered through the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Stores count events of content_bytes each directly in the relay's database.
void store_events(const relay_process& relay, int count, int content_bytes) {
    std::string error;
    ASSERT_TRUE(
        sql_exec(relay.db_path(),
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(count - 1) +
                     ") INSERT INTO events (id, pubkey, created_at, kind, event_type, content, "
                     "sig, tags) SELECT printf('%064d', i), 'pk', i, 1, 'regular', "
                     "replace(hex(zeroblob(" +
                     std::to_string(content_bytes / 2) + ")), '0', 'c'), 'sig', '[]' FROM n;",
                 &error))
        << error;
}

using BudgetWhileStreaming = lowered_relay;

// The stream's own queue passes the budget while its first page is produced, so the budget
// closes the connection being streamed from inside its own send; its answer stops there and is
// freed only when the connection has closed.
TEST_F(BudgetWhileStreaming, StreamingConnectionClosedByTheBudgetEndsItsAnswerSafely) {
    ASSERT_TRUE(relay.prepare());
    store_events(relay, 5000, 100);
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

}  // namespace
