// Event commits synced by the sync thread: an event's OK and its live deliveries leave only once
// the thread has synced the WAL after its commit, the messages of later passes wait behind them
// (a stored answer may list the event), a failed sync refuses the events it covered, and a
// rollback behind a waiting sync does not let the waiting messages out. The test's sync function
// stands in for fdatasync and holds each sync until the test opens its gate; the sender's
// libwebsockets calls are this program's own (fake_lws.h).
#include <gtest/gtest.h>
#include <nostr_common.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "event_signer.h"
#include "fake_lws.h"
#include "handles.h"
#include "metrics.h"
#include "net/message_dispatch.h"
#include "net/outbound.h"
#include "pass_test_support.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "store/database.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"
#include "subscriptions/subscription_manager.h"
#include "test_json.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The stand-in for fdatasync: each sync waits for the gate, then gives the result set for it.
struct sync_gate_t {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int result = 0;
    int syncs = 0;  // finished syncs
    int wakes = 0;
};
sync_gate_t g_gate;

int gated_sync(int) {
    std::unique_lock<std::mutex> hold(g_gate.lock);
    g_gate.changed.wait(hold, [] { return g_gate.open; });
    g_gate.syncs += 1;
    if (g_gate.result != 0) errno = EIO;
    return g_gate.result;
}

void count_wake() {
    std::lock_guard<std::mutex> hold(g_gate.lock);
    g_gate.wakes += 1;
    g_gate.changed.notify_all();
}

void set_gate(bool open, int result = 0) {
    std::lock_guard<std::mutex> hold(g_gate.lock);
    g_gate.open = open;
    g_gate.result = result;
    g_gate.changed.notify_all();
}

// Lets the syncs asked for so far finish, waits for the thread's wake-up after them and takes
// them, as the service loop does; the gate is closed again for the next ones.
bool finish_syncs(int result = 0) {
    std::unique_lock<std::mutex> hold(g_gate.lock);
    const int wakes = g_gate.wakes;
    g_gate.open = true;
    g_gate.result = result;
    g_gate.changed.notify_all();
    const bool woke = g_gate.changed.wait_for(hold, std::chrono::seconds(10),
                                              [&] { return g_gate.wakes > wakes; });
    g_gate.open = false;
    hold.unlock();
    service_pass_take_syncs();
    return woke;
}

class WalSync : public ::testing::Test {
protected:
    std::string dir, path, sent;
    bool armed = false;
    test_signer_t signer = make_test_signer(51);

    void SetUp() override {
        ASSERT_EQ(nostr_init(), 0);
        dir = make_temp_dir();
        path = dir + "/relay.db";
        ASSERT_TRUE(apply_schema(path));
        ASSERT_EQ(sqlite3_open(path.c_str(), &g_db), SQLITE_OK);
        // A read opens the WAL file, which the sync thread opens in turn.
        ASSERT_EQ(sql_value(path, "SELECT count(*) FROM events"), "0");
        ASSERT_EQ(sqlite3_exec(g_db, "SELECT count(*) FROM events", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_progress_handler(g_db, 1, interrupt_delivery_rows, &armed);
        set_gate(false);
        ASSERT_EQ(service_pass_start_syncing(count_wake, gated_sync), 0);
        open_fake_socket("192.0.2.10", &sent);
        outbound_register_connection(&g_socket.pss);
    }
    void TearDown() override {
        set_gate(true);
        service_pass_stop_syncing();
        while (subscription_t* sub = g_subscription_manager.active_subscriptions)
            remove_subscription_from_manager(sub->id, sub->wsi);
        pass_forget_connection(&g_socket.pss);
        outbound_unregister_connection(&g_socket.pss);
        outbound_queue_clear(&g_socket.pss.outbound);
        finalize_cached_statements();
        sqlite3_close(g_db);
        g_db = nullptr;
        nostr_cleanup();
    }

    void subscribe(const char* id, const char* filter = "[{\"kinds\":[1]}]") {
        json_ptr filters(cJSON_Parse(filter));
        subscription_t* sub = create_subscription(id, fake_wsi(), filters.get(), "192.0.2.10");
        ASSERT_NE(sub, nullptr);
        ASSERT_EQ(add_subscription_to_manager(sub), 0);
    }

    // One service pass that receives the messages in turn.
    void pass_receiving(const std::vector<std::string>& messages) {
        service_pass_begin();
        for (const std::string& message : messages)
            dispatch_client_message(fake_wsi(), &g_socket.pss, message.data(), message.size());
        service_pass_end();
    }
    // What the socket takes now.
    std::string written() {
        sent.clear();
        write_queued_messages(fake_wsi());
        return sent;
    }
};

TEST_F(WalSync, MessagesWaitForTheSyncAfterTheirEventsCommit) {
    service_pass_begin();
    subscribe("live");
    service_pass_end();
    EXPECT_EQ(written(), "");  // a pass of audit rows only, with no sync waiting: nothing to say

    const std::string event = sign_test_event(signer, {.content = "synced first"});
    const relay_metrics_t before = g_metrics;
    pass_receiving({"[\"EVENT\"," + event + "]"});
    // Committed and readable, but neither its OK nor its delivery leaves before the sync.
    EXPECT_EQ(sql_value(path, "SELECT count(*) FROM events"), "1");
    EXPECT_EQ(written(), "");
    EXPECT_EQ(g_metrics.events_stored - before.events_stored, 0u);

    // Later passes tell of the event: they wait behind the sync too, a COUNT from another
    // connection with no write of its own, and a stored answer with its audit row.
    fake_socket_t reader;
    std::string read;
    open_fake_socket_at(&reader, "192.0.2.11", &read);
    outbound_register_connection(&reader.pss);
    const std::string count_message = "[\"COUNT\",\"count\",{\"kinds\":[1]}]";
    service_pass_begin();
    dispatch_client_message(fake_wsi(&reader), &reader.pss, count_message.data(),
                            count_message.size());
    service_pass_end();
    write_queued_messages(fake_wsi(&reader));
    EXPECT_EQ(read, "");
    pass_receiving({"[\"REQ\",\"stored\",{\"kinds\":[1]}]"});
    EXPECT_EQ(written(), "");

    ASSERT_TRUE(finish_syncs());
    const std::string answer = written();
    const std::string id = json_string_member(event, "id");
    const size_t ok = answer.find(ok_message(event, true, ""));
    const size_t live = answer.find("[\"EVENT\", \"live\"");
    const size_t stored = answer.find("[\"EVENT\", \"stored\"");
    const size_t eose = answer.find("[\"EOSE\", \"stored\"]");
    ASSERT_NE(ok, std::string::npos) << answer;
    ASSERT_NE(live, std::string::npos) << answer;
    ASSERT_NE(stored, std::string::npos) << answer;
    ASSERT_NE(eose, std::string::npos) << answer;
    EXPECT_LT(std::max(ok, live), stored) << answer;
    EXPECT_LT(stored, eose) << answer;
    EXPECT_EQ(g_metrics.events_stored - before.events_stored, 1u);
    EXPECT_EQ(g_metrics.live_deliveries - before.live_deliveries, 1u);
    EXPECT_EQ(g_metrics.commits_failed - before.commits_failed, 0u);
    write_queued_messages(fake_wsi(&reader));
    EXPECT_NE(read.find("[\"COUNT\", \"count\""), std::string::npos) << read;
    pass_forget_connection(&reader.pss);
    outbound_unregister_connection(&reader.pss);
    outbound_queue_clear(&reader.pss.outbound);
}

// Every event of the commits a failed sync covered is refused (its data may not have reached
// the disk) and goes to no subscriber; the next commit's sync stands on its own.
TEST_F(WalSync, FailedSyncRefusesTheEventsItCovered) {
    service_pass_begin();
    subscribe("live");
    service_pass_end();
    const std::string first = sign_test_event(signer, {.content = "first"});
    const std::string second = sign_test_event(signer, {.content = "second"});
    const std::string later = sign_test_event(signer, {.content = "later"});
    const relay_metrics_t before = g_metrics;
    pass_receiving({"[\"EVENT\"," + first + "]", "[\"EVENT\"," + second + "]"});
    CaptureStdout();
    ASSERT_TRUE(finish_syncs(-1));
    const std::string log = GetCapturedStdout();
    EXPECT_NE(log.find("Failed to sync stored events: Input/output error"), std::string::npos)
        << log;
    std::string answer = written();
    EXPECT_EQ(ok_messages(answer),
              (std::vector<std::string>{ok_message(first, false, "error: failed to store event"),
                                        ok_message(second, false, "error: failed to store event")}))
        << answer;
    EXPECT_EQ(answer.find("\"EVENT\""), std::string::npos) << answer;
    EXPECT_EQ(g_metrics.events_stored - before.events_stored, 0u);
    EXPECT_EQ(g_metrics.commits_failed - before.commits_failed, 1u);

    pass_receiving({"[\"EVENT\"," + later + "]"});
    ASSERT_TRUE(finish_syncs());
    answer = written();
    EXPECT_EQ(ok_messages(answer), (std::vector<std::string>{ok_message(later, true, "")}))
        << answer;
    EXPECT_NE(answer.find("[\"EVENT\", \"live\""), std::string::npos) << answer;
}

// A transaction rolled back while an earlier one waits for its sync: its refusal is settled at
// once, but it leaves after the earlier OK, which still waits for the disk.
TEST_F(WalSync, RollbackBehindAWaitingSyncKeepsTheOrder) {
    service_pass_begin();
    subscribe("live");
    service_pass_end();
    const std::string waiting = sign_test_event(signer, {.kind = 7, .content = "waiting"});
    const std::string lost = sign_test_event(signer, {.content = "rolled back"});
    pass_receiving({"[\"EVENT\"," + waiting + "]"});
    armed = true;
    CaptureStdout();
    pass_receiving({"[\"EVENT\"," + lost + "]"});
    GetCapturedStdout();
    armed = false;
    EXPECT_EQ(written(), "");

    ASSERT_TRUE(finish_syncs());
    const std::string answer = written();
    EXPECT_EQ(ok_messages(answer),
              (std::vector<std::string>{ok_message(waiting, true, ""),
                                        ok_message(lost, false, "error: failed to store event")}))
        << answer;
    EXPECT_EQ(answer.find("\"EVENT\""), std::string::npos) << answer;
    EXPECT_EQ(sql_value(path, "SELECT count(*) FROM events"), "1");
}

// Stopping waits for the syncs asked for and releases their messages; event commits then sync
// themselves, and their OKs leave with the commit.
TEST_F(WalSync, StoppingReleasesTheLastSyncs) {
    const std::string before_stop = sign_test_event(signer, {.kind = 7, .content = "before"});
    const std::string after_stop = sign_test_event(signer, {.kind = 7, .content = "after"});
    pass_receiving({"[\"EVENT\"," + before_stop + "]"});
    EXPECT_EQ(written(), "");
    set_gate(true);
    service_pass_stop_syncing();
    EXPECT_EQ(ok_messages(written()),
              (std::vector<std::string>{ok_message(before_stop, true, "")}));
    pass_receiving({"[\"EVENT\"," + after_stop + "]"});
    EXPECT_EQ(ok_messages(written()), (std::vector<std::string>{ok_message(after_stop, true, "")}));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(g_db, "PRAGMA synchronous", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);  // FULL: the commit synced itself
    sqlite3_finalize(stmt);
}

}  // namespace
