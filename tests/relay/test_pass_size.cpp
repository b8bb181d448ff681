// A pass that receives many events stores them in several transactions, each small enough for
// its dirty pages to stay within the page cache: SQLite then never spills pages into the WAL
// before a commit, which would cost writing them twice and rewriting the header of every frame
// after them. Every event is still stored and acknowledged in order.
#include <gtest/gtest.h>
#include <nostr_common.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "event_signer.h"
#include "fake_lws.h"
#include "metrics.h"
#include "net/message_dispatch.h"
#include "net/outbound.h"
#include "pass_test_support.h"
#include "relay_limits.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "store/database.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"

namespace {

int spilled_pages() {
    int current = 0, highest = 0;
    sqlite3_db_status(g_db, SQLITE_DBSTATUS_CACHE_SPILL, &current, &highest, 0);
    return current;
}

TEST(PassSize, ManyEventsInOnePassCommitInTransactionsThatFitTheCache) {
    ASSERT_EQ(nostr_init(), 0);
    const std::string path = make_temp_dir() + "/relay.db";
    ASSERT_TRUE(apply_schema(path));
    ASSERT_EQ(sqlite3_open(path.c_str(), &g_db), SQLITE_OK);
    constexpr int CACHE_KIB = 256;  // 64 pages: a transaction of 16 rows, about three events
    ASSERT_EQ(sqlite3_exec(g_db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr), SQLITE_OK);
    pass_fit_transactions_to_cache(CACHE_KIB);
    std::string sent;
    open_fake_socket("192.0.2.12", &sent);
    outbound_register_connection(&g_socket.pss);

    const test_signer_t signer = make_test_signer(52);
    std::vector<std::string> events, expected;
    for (int i = 0; i < 60; ++i) {
        std::string tags = "[";
        for (int t = 0; t < 4; ++t)
            tags += std::string(t == 0 ? "" : ",") + "[\"t\",\"topic" + std::to_string(i * 4 + t) +
                    "\"]";
        events.push_back(
            sign_test_event(signer, {.created_at = 1700000000 + (i * 7919) % 86400,
                                     .tags = tags + "]",
                                     .content = std::string(600, 'x') + std::to_string(i)}));
        expected.push_back(ok_message(events.back(), true, ""));
    }
    const relay_metrics_t before = g_metrics;
    service_pass_begin();
    for (const std::string& event : events) {
        const std::string message = "[\"EVENT\"," + event + "]";
        dispatch_client_message(fake_wsi(), &g_socket.pss, message.data(), message.size());
    }
    service_pass_end();
    write_queued_messages(fake_wsi());

    EXPECT_EQ(ok_messages(sent), expected);
    EXPECT_EQ(sql_value(path, "SELECT count(*) FROM events"), "60");
    EXPECT_EQ(spilled_pages(), 0);
    EXPECT_GE(g_metrics.commit_seconds.count - before.commit_seconds.count, 15u);

    pass_fit_transactions_to_cache(DATABASE_CACHE_KIB);
    pass_forget_connection(&g_socket.pss);
    outbound_unregister_connection(&g_socket.pss);
    outbound_queue_clear(&g_socket.pss.outbound);
    finalize_cached_statements();
    sqlite3_close(g_db);
    g_db = nullptr;
    nostr_cleanup();
}

}  // namespace
