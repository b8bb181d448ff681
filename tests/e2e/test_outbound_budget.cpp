// The budget of all outbound queues together: many clients that never read, each below its own
// cap, make the relay close the connection holding the most once all queues together would pass
// the budget, while a client that reads gets every event and the relay's memory stays bounded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "event_signer.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

constexpr int STALLED = 20;
constexpr int CONTENT_BYTES = 100 * 1024;

// The relay's peak resident memory in KiB (VmHWM), 0 when it cannot be read.
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmHWM:" && status >> value) return value;
    }
    return 0;
}

struct OutboundBudget : relay_test {
    bool start_in_setup() const override { return false; }
    void SetUp() override {
        // Freed memory goes back at once, so that the peak shows what the relay holds.
        setenv("ASAN_OPTIONS", "quarantine_size_mb=8", 1);
        ASSERT_TRUE(relay.start()) << relay.output() << relay.errors();
        unsetenv("ASAN_OPTIONS");
    }
};

TEST_F(OutboundBudget, LargestBacklogIsClosedWhileReadersGoOn) {
    const std::string request = "[\"REQ\",\"live\",{\"kinds\":[1],\"since\":1700000000}]";
    std::vector<ws_test_client> stalled(STALLED);
    for (auto& client : stalled) {
        ASSERT_TRUE(client.connect(relay.port));
        ASSERT_TRUE(client.send_text(request));
    }
    ws_test_client reader, publisher;
    ASSERT_TRUE(reader.connect(relay.port));
    ASSERT_TRUE(
        request_stored_ids(reader, "live", "{\"kinds\":[1],\"since\":1700000000}").has_value());
    ASSERT_TRUE(publisher.connect(relay.port));
    ASSERT_TRUE(relay.wait_for_output("(total: 21)"));

    // 200 events of 100 KiB are 20 MB for each client: 400 MB for the stalled ones together,
    // while each of them alone would stay under its 16 MiB cap for the first 160 events.
    const test_signer_t signer = make_test_signer(71);
    const std::string content(CONTENT_BYTES, 'b');
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const std::string event =
            sign_test_event(signer, {.created_at = 1700000000 + i, .content = content});
        ASSERT_TRUE(publish_event(publisher, event, 20000).accepted);
        const auto live = reader.read(20000);
        ASSERT_TRUE(live.has_value());
        ASSERT_NE(live->find(json_string_member(event, "id")), std::string::npos);
    }
    EXPECT_TRUE(relay.wait_for_output("bytes waiting to be sent to all connections", 10000));
    // Budget plus the relay's own overhead (the sanitizer's included).
    const long peak = peak_rss_kib(relay.pid);
    std::printf("peak RSS %ld KiB; closed by the budget %zu, by their own cap %zu\n", peak,
                count_occurrences(relay.output(), "to all connections"),
                count_occurrences(relay.output(), "bytes waiting to be sent\n"));
    EXPECT_LT(peak, (256 + 160) * 1024L);
}

}  // namespace
