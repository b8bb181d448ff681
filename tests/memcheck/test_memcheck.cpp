// One end-to-end scenario under valgrind's memcheck, on a plain build of the relay: publish,
// subscribe with stored and live events, close, disconnect, a long message in fragments, and
// an orderly stop. Memcheck must find no invalid access and no leak.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "event_signer.h"
#include "relay_launch.h"
#include "relay_messages.h"
#include "relay_process.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

// Distinct from the 0 that a clean stop gives, so the exit status alone tells a memcheck error
// from success; valgrind takes an error exit code of 0 as the option being off.
constexpr int VALGRIND_ERROR_STATUS = 99;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The signer is built on the first call and reused, so all notes share one author. n goes into
// both timestamp and content, so notes 0 to 4 and 100 are different events, and the "t" tag is
// what the "live" filter selects on.
std::string signed_note(int n) {
    static const test_signer_t signer = make_test_signer(31);
    test_event_t event;
    event.created_at = 1700000000 + n;
    event.tags = "[[\"t\",\"memcheck\"],[\"e\",\"" + std::string(64, 'e') + "\"]]";
    event.content = "memcheck " + std::to_string(n);
    return sign_test_event(signer, event);
}

// The client side of the scenario.
void run_scenario(int port) {
    // A failed ASSERT here returns from this function only; the test body still goes on to its
    // wait and stop.
    ws_test_client publisher, subscriber;
    ASSERT_TRUE(publisher.connect(port));
    ASSERT_TRUE(subscriber.connect(port));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(publish_event(publisher, signed_note(i), 20000).accepted);

    const auto stored = request_stored_ids(subscriber, "live", "{\"#t\":[\"memcheck\"]}", 20000);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 5u);
    // Published while "live" is still open, so it must reach the subscriber unasked, after the
    // five stored notes.
    const std::string live = signed_note(100);
    EXPECT_TRUE(publish_event(publisher, live, 20000).accepted);
    const auto delivered = subscriber.read(20000);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_NE(delivered->find(json_string_member(live, "id")), std::string::npos);

    // A refused event, a message in fragments, a close, one more subscription left open.
    EXPECT_FALSE(
        publish_event(publisher, "{\"id\":\"" + std::string(64, '0') + "\"}", 20000).accepted);
    ASSERT_TRUE(subscriber.send_fragmented(
        "[\"REQ\",\"frag\",{\"kinds\":[1],\"authors\":[\"" + std::string(6000, 'a') + "\"]}]",
        1000));
    EXPECT_TRUE(request_stored_ids(subscriber, "after", "{\"limit\":1}", 20000).has_value());
    // "after" and "frag" get no CLOSE, nor does "kept" on the publisher, so both connections end
    // with subscriptions for the relay to release.
    ASSERT_TRUE(subscriber.send_text("[\"CLOSE\",\"live\"]"));
    ASSERT_TRUE(request_stored_ids(publisher, "kept", "{\"kinds\":[1]}", 20000).has_value());
    subscriber.close();
    publisher.close();
}

TEST(Memcheck, PublishSubscribeCloseDisconnectIsClean) {
    if (std::string(OSTREL_VALGRIND).empty()) GTEST_SKIP() << "valgrind is not installed";
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    // The log lies in the relay's directory, so this has to follow prepare().
    const std::string log = relay.dir + "/valgrind.log";
    relay_launch_t launch;
    launch.binary = OSTREL_PLAIN_BINARY;
    launch.wrapper = {OSTREL_VALGRIND,
                      "--error-exitcode=" + std::to_string(VALGRIND_ERROR_STATUS),
                      "--leak-check=full",
                      "--errors-for-leak-kinds=definite,indirect",
                      "--show-leak-kinds=definite,indirect",
                      "--log-file=" + log};
    launch.startup_timeout_ms = 60000;
    ASSERT_TRUE(launch_relay(relay, launch)) << relay.output() << read_file(log);
    run_scenario(relay.port);
    // Two clients were closed, hence two messages; waiting for both lets the disconnects be
    // handled before the signal arrives.
    ASSERT_TRUE(relay.wait_for_output("WebSocket connection closed", 20000, 2));
    EXPECT_EQ(relay.stop(SIGINT), 0) << read_file(log);
    // Read only after the stop, since memcheck does its leak search and writes the error summary
    // when the process exits.
    const std::string report = read_file(log);
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
    EXPECT_NE(relay.output().find("Server shutdown complete"), std::string::npos);
}

}  // namespace
