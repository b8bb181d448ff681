// A transaction that SQLite rolls back by itself in the middle of a pass (an I/O error, a full
// disk, an interrupt: the whole transaction goes) takes the pass's event with it. Its publisher
// must then be refused, its live deliveries must stop, the subscriptions' audit record must
// forget the rows and deliveries that are gone, and the next pass must store again. The sender's
// libwebsockets calls are this program's own (fake_lws.h); one connection publishes and
// subscribes.
#include <gtest/gtest.h>
#include <nostr_common.h>
#include <sqlite3.h>

#include <string>

#include "database.h"
#include "event_signer.h"
#include "fake_lws.h"
#include "handles.h"
#include "message_dispatch.h"
#include "outbound.h"
#include "relay_process.h"
#include "service_pass.h"
#include "sqlite_fixture.h"
#include "statement_cache.h"
#include "subscription_log.h"
#include "subscription_manager.h"
#include "test_json.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Interrupts the statement that inserts a delivery row, which makes SQLite roll back the whole
// transaction it runs in.
int interrupt_delivery_rows(void* armed) {
    if (!*static_cast<bool*>(armed)) return 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(g_db, nullptr); s != nullptr;
         s = sqlite3_next_stmt(g_db, s)) {
        if (sqlite3_stmt_busy(s) &&
            std::string(sqlite3_sql(s)).rfind("INSERT INTO event_broadcasts", 0) == 0)
            return 1;
    }
    return 0;
}

class PassRollback : public ::testing::Test {
protected:
    std::string dir, path, sent;
    bool armed = false;

    void SetUp() override {
        ASSERT_EQ(nostr_init(), 0);
        dir = make_temp_dir();
        path = dir + "/relay.db";
        ASSERT_TRUE(apply_schema(path));
        ASSERT_EQ(sqlite3_open(path.c_str(), &g_db), SQLITE_OK);
        sqlite3_progress_handler(g_db, 1, interrupt_delivery_rows, &armed);
        open_fake_socket("192.0.2.9", &sent);
        outbound_register_connection(&g_socket.pss);
    }
    void TearDown() override {
        while (subscription_t* sub = g_subscription_manager.active_subscriptions)
            remove_subscription_from_manager(sub->id, sub->wsi);
        outbound_unregister_connection(&g_socket.pss);
        outbound_queue_clear(&g_socket.pss.outbound);
        finalize_cached_statements();
        sqlite3_close(g_db);
        g_db = nullptr;
        nostr_cleanup();
    }

    subscription_t* subscribe(const char* id) {
        json_ptr filters(cJSON_Parse("[{\"kinds\":[1]}]"));
        subscription_t* sub = create_subscription(id, fake_wsi(), filters.get(), "192.0.2.9");
        EXPECT_NE(sub, nullptr);
        EXPECT_EQ(add_subscription_to_manager(sub), 0);
        return sub;
    }

    // One service pass that receives message, then what the socket was given for it.
    std::string pass_receiving(const std::string& message) {
        sent.clear();
        service_pass_begin();
        dispatch_client_message(fake_wsi(), &g_socket.pss, message.data(), message.size());
        service_pass_end();
        write_queued_messages(fake_wsi());
        return sent;
    }
};

TEST_F(PassRollback, EventLostWithItsTransactionIsRefusedAndGoesNowhere) {
    // Both subscriptions are made in a pass of their own, committed.
    service_pass_begin();
    subscription_t* first = subscribe("first");
    subscription_t* second = subscribe("second");
    service_pass_end();
    const int64_t first_row = first->created_row_id;
    ASSERT_NE(first_row, 0);

    const test_signer_t signer = make_test_signer(42);
    const std::string lost = sign_test_event(signer, {.content = "lost"});
    armed = true;
    CaptureStdout();
    const std::string answer = pass_receiving("[\"EVENT\"," + lost + "]");
    const std::string log = GetCapturedStdout();
    armed = false;
    const std::string lost_id = json_string_member(lost, "id");
    EXPECT_EQ(answer.find("\"EVENT\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("[\"OK\", \"" + lost_id + "\", false, \"error: failed to store event\"]"),
              std::string::npos)
        << answer;
    EXPECT_NE(log.find("[ERROR]\033[0m Failed to commit stored events: interrupted"),
              std::string::npos)
        << log;
    EXPECT_EQ(sql_value(path, "SELECT count(*) FROM events"), "0");
    EXPECT_EQ(first->events_sent, 0);
    EXPECT_EQ(second->events_sent, 0);

    // The next pass stores again, and both subscriptions get the event.
    const std::string kept = sign_test_event(signer, {.content = "kept"});
    const std::string kept_answer = pass_receiving("[\"EVENT\"," + kept + "]");
    EXPECT_NE(kept_answer.find("[\"EVENT\", \"first\""), std::string::npos);
    EXPECT_NE(kept_answer.find("[\"EVENT\", \"second\""), std::string::npos);
    EXPECT_NE(kept_answer.find("[\"OK\", \"" + json_string_member(kept, "id") + "\", true"),
              std::string::npos);
    EXPECT_EQ(first->events_sent, 1);
    EXPECT_EQ(second->events_sent, 1);
    EXPECT_EQ(first->created_row_id, first_row);
}

TEST_F(PassRollback, RowsOfARolledBackTransactionAreForgotten) {
    // A subscription made and fed in a pass whose transaction SQLite rolls back.
    service_pass_begin();
    subscription_t* lost = subscribe("lost");
    const int64_t lost_row = lost->created_row_id;
    ASSERT_NE(lost_row, 0);
    log_live_delivery(lost, "ev1");
    log_live_delivery(lost, "ev2");
    ASSERT_EQ(sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    pass_write_failed(PASS_WRITE_AUDIT);
    service_pass_end();
    EXPECT_EQ(lost->created_row_id, 0);
    EXPECT_EQ(lost->events_sent, 0);

    // The next subscription's row takes the row number that was given back; closing the first
    // must leave that row alone.
    subscription_t* next = subscribe("next");
    EXPECT_EQ(next->created_row_id, lost_row);
    log_live_delivery(lost, "ev3");
    ASSERT_EQ(remove_subscription_from_manager("lost", fake_wsi()), 0);
    EXPECT_EQ(sql_value(path,
                        "SELECT subscription_id || '|' || events_sent || '|' || "
                        "(ended_at IS NULL) FROM subscription_events WHERE rowid = " +
                            std::to_string(lost_row)),
              "next|0|1");
    EXPECT_EQ(sql_value(path, "SELECT count(*) FROM event_broadcasts"), "1");
}

}  // namespace
