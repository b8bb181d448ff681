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
#include "subscriptions/subscription_log.h"
#include "subscriptions/subscription_manager.h"
#include "test_json.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Files whose reads fail with an I/O error while armed: SQLite then rolls back the whole
// transaction that the reading statement runs in (an interrupted read leaves it open). Every
// other call goes to the default VFS.
struct failing_file_t {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, allocated after this record
};
bool g_reads_fail = false;
sqlite3_vfs g_failing_vfs;
sqlite3_io_methods g_failing_methods;

sqlite3_file* real_file(sqlite3_file* file) {
    return reinterpret_cast<failing_file_t*>(file)->real;
}

int failing_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    if (g_reads_fail) return SQLITE_IOERR_READ;
    return real_file(file)->pMethods->xRead(real_file(file), buffer, amount, offset);
}

int failing_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    sqlite3_vfs* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
    auto* wrapper = reinterpret_cast<failing_file_t*>(file);
    wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
    wrapper->base.pMethods = nullptr;
    const int rc = real_vfs->xOpen(real_vfs, name, wrapper->real, flags, out);
    if (rc == SQLITE_OK && wrapper->real->pMethods != nullptr)
        wrapper->base.pMethods = &g_failing_methods;
    return rc;
}

// The wrapper's methods receive the wrapper; every one but xRead forwards to the real file.
#define FORWARD(name, ...) real_file(file)->pMethods->name(real_file(file), ##__VA_ARGS__)
int f_close(sqlite3_file* file) { return FORWARD(xClose); }
int f_write(sqlite3_file* file, const void* b, int n, sqlite3_int64 o) {
    return FORWARD(xWrite, b, n, o);
}
int f_truncate(sqlite3_file* file, sqlite3_int64 size) { return FORWARD(xTruncate, size); }
int f_sync(sqlite3_file* file, int flags) { return FORWARD(xSync, flags); }
int f_size(sqlite3_file* file, sqlite3_int64* size) { return FORWARD(xFileSize, size); }
int f_lock(sqlite3_file* file, int level) { return FORWARD(xLock, level); }
int f_unlock(sqlite3_file* file, int level) { return FORWARD(xUnlock, level); }
int f_check(sqlite3_file* file, int* out) { return FORWARD(xCheckReservedLock, out); }
int f_control(sqlite3_file* file, int op, void* arg) { return FORWARD(xFileControl, op, arg); }
int f_sector(sqlite3_file* file) { return FORWARD(xSectorSize); }
int f_device(sqlite3_file* file) { return FORWARD(xDeviceCharacteristics); }
int f_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return FORWARD(xShmMap, page, size, extend, out);
}
int f_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return FORWARD(xShmLock, offset, n, flags);
}
void f_shm_barrier(sqlite3_file* file) { FORWARD(xShmBarrier); }
int f_shm_unmap(sqlite3_file* file, int remove) { return FORWARD(xShmUnmap, remove); }
#undef FORWARD

// Registers the VFS "failing_reads" once, over the default one.
void register_failing_vfs() {
    if (sqlite3_vfs_find("failing_reads") != nullptr) return;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    g_failing_vfs = *real;
    g_failing_vfs.zName = "failing_reads";
    g_failing_vfs.szOsFile = static_cast<int>(sizeof(failing_file_t)) + real->szOsFile;
    g_failing_vfs.pAppData = real;
    g_failing_vfs.xOpen = failing_open;
    g_failing_methods = sqlite3_io_methods{
        2,          f_close,       failing_read, f_write,   f_truncate, f_sync,   f_size,
        f_lock,     f_unlock,      f_check,      f_control, f_sector,   f_device, f_shm_map,
        f_shm_lock, f_shm_barrier, f_shm_unmap,  nullptr,   nullptr};
    sqlite3_vfs_register(&g_failing_vfs, 0);
}

constexpr const char* STORE_FAILED = "error: failed to store event";
constexpr const char* DUPLICATE = "duplicate: already have this event";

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
        return pass_receiving(std::vector<std::string>{message});
    }
    // One service pass that receives the messages in turn; before_message[i] (when given) runs
    // just before message i.
    std::string pass_receiving(const std::vector<std::string>& messages,
                               const std::vector<void (*)()>& before_message = {}) {
        sent.clear();
        service_pass_begin();
        for (size_t i = 0; i < messages.size(); ++i) {
            if (i < before_message.size() && before_message[i] != nullptr) before_message[i]();
            dispatch_client_message(fake_wsi(), &g_socket.pss, messages[i].data(),
                                    messages[i].size());
        }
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

// A duplicate is never sent again, and its OK is the original's fate: a duplicate of an event
// committed before stands when the pass's commit fails; one of an event inserted earlier in the
// same open transaction is refused with it, and stands with it when it commits.
TEST_F(PassRollback, DuplicateStandsOrFallsWithItsOriginal) {
    service_pass_begin();
    subscribe("kind1");
    service_pass_end();
    const test_signer_t signer = make_test_signer(43);
    const std::string committed = sign_test_event(signer, {.kind = 7, .content = "committed"});
    const std::string open = sign_test_event(signer, {.kind = 7, .content = "open"});
    // Kind 1 is delivered, and its interrupted delivery row takes the transaction back.
    const std::string breaker = sign_test_event(signer, {.content = "breaks the commit"});
    pass_receiving("[\"EVENT\"," + committed + "]");

    armed = true;
    CaptureStdout();
    std::string answer =
        pass_receiving({"[\"EVENT\"," + open + "]", "[\"EVENT\"," + committed + "]",
                        "[\"EVENT\"," + open + "]", "[\"EVENT\"," + breaker + "]"});
    GetCapturedStdout();
    armed = false;
    EXPECT_EQ(ok_messages(answer),
              (std::vector<std::string>{
                  ok_message(open, false, STORE_FAILED), ok_message(committed, true, DUPLICATE),
                  ok_message(open, false, STORE_FAILED), ok_message(breaker, false, STORE_FAILED)}))
        << answer;
    EXPECT_EQ(answer.find("\"EVENT\""), std::string::npos) << answer;

    answer = pass_receiving({"[\"EVENT\"," + open + "]", "[\"EVENT\"," + open + "]",
                             "[\"EVENT\"," + breaker + "]", "[\"EVENT\"," + breaker + "]"});
    EXPECT_EQ(ok_messages(answer),
              (std::vector<std::string>{
                  ok_message(open, true, ""), ok_message(open, true, DUPLICATE),
                  ok_message(breaker, true, ""), ok_message(breaker, true, DUPLICATE)}))
        << answer;
    EXPECT_EQ(count_occurrences(answer, "[\"EVENT\", \"kind1\""), 1u) << answer;
    EXPECT_EQ(sql_value(path, "SELECT count(*) FROM events"), "3");
    EXPECT_EQ(sql_value(path, "SELECT count(*) FROM event_broadcasts"), "1");
}

// The metrics count an event stored, or a duplicate of one stored in the same transaction, only
// once its transaction commits: a rolled-back transaction adds refusals (the rebuilt OKs) and a
// failed commit instead.
TEST_F(PassRollback, MetricsCountOnlyCommittedEvents) {
    service_pass_begin();
    subscribe("kind1");
    service_pass_end();
    const test_signer_t signer = make_test_signer(44);
    const std::string committed = sign_test_event(signer, {.kind = 7, .content = "committed"});
    const std::string open = sign_test_event(signer, {.kind = 7, .content = "open"});
    const std::string breaker = sign_test_event(signer, {.content = "breaks the commit"});
    pass_receiving("[\"EVENT\"," + committed + "]");
    const size_t error = 7;  // "error" in REFUSAL_PREFIXES
    ASSERT_STREQ(REFUSAL_PREFIXES[error], "error");

    relay_metrics_t before = g_metrics;
    armed = true;
    CaptureStdout();
    pass_receiving({"[\"EVENT\"," + open + "]", "[\"EVENT\"," + committed + "]",
                    "[\"EVENT\"," + open + "]", "[\"EVENT\"," + breaker + "]"});
    GetCapturedStdout();
    armed = false;
    EXPECT_EQ(g_metrics.events_stored - before.events_stored, 0u);
    EXPECT_EQ(g_metrics.events_duplicate - before.events_duplicate, 1u);  // of the committed one
    EXPECT_EQ(g_metrics.events_refused[error] - before.events_refused[error], 3u);
    EXPECT_EQ(g_metrics.commits_failed - before.commits_failed, 1u);
    EXPECT_EQ(g_metrics.live_deliveries - before.live_deliveries, 0u);

    before = g_metrics;
    pass_receiving({"[\"EVENT\"," + open + "]", "[\"EVENT\"," + open + "]",
                    "[\"EVENT\"," + breaker + "]", "[\"EVENT\"," + breaker + "]"});
    EXPECT_EQ(g_metrics.events_stored - before.events_stored, 2u);
    EXPECT_EQ(g_metrics.events_duplicate - before.events_duplicate, 2u);
    EXPECT_EQ(g_metrics.events_refused[error] - before.events_refused[error], 0u);
    EXPECT_EQ(g_metrics.commits_failed - before.commits_failed, 0u);
    EXPECT_EQ(g_metrics.live_deliveries - before.live_deliveries, 1u);
    EXPECT_EQ(g_metrics.commit_seconds.count - before.commit_seconds.count, 1u);
}

// A read of the pass that makes SQLite roll its transaction back (an I/O error on a page that
// must come from the file, as a stored answer's pages do) takes the pass's event with it: that
// event is refused, and a later event of the same pass goes into a new transaction and keeps its
// OK, whether the reader checks at once (pass_check_rolled_back, as every read of a pass must)
// or the next write finds the transaction gone. Unnoticed, the later event was written in
// autocommit under the lost transaction's mark, stored, and refused when the COMMIT failed.
TEST_F(PassRollback, RollbackDuringAReadIsSettledAsFailed) {
    register_failing_vfs();
    finalize_cached_statements();
    sqlite3_close(g_db);
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &g_db, SQLITE_OPEN_READWRITE, "failing_reads"),
              SQLITE_OK);
    // Rows enough that reading them all needs pages from the file.
    ASSERT_TRUE(sql_exec(path,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                         "3000) INSERT INTO events (id, kind, content) SELECT printf('%064x', i), "
                         "9, 'filler' FROM n"));
    const test_signer_t signer = make_test_signer(44);
    static bool check_at_once = false;
    static int g_read_result = SQLITE_OK;
    for (const bool at_once : {true, false}) {
        SCOPED_TRACE(at_once ? "checked after the read" : "found by the next write");
        check_at_once = at_once;
        const std::string lost = sign_test_event(signer, {.content = at_once ? "lost" : "lost 2"});
        const std::string later =
            sign_test_event(signer, {.content = at_once ? "later" : "later 2"});
        CaptureStdout();
        const std::string answer = pass_receiving(
            {"[\"EVENT\"," + lost + "]", "[\"EVENT\"," + later + "]"},
            {nullptr, [] {
                 sqlite3_db_release_memory(g_db);
                 g_reads_fail = true;
                 g_read_result = sqlite3_exec(g_db, "SELECT count(content) FROM events", nullptr,
                                              nullptr, nullptr);
                 g_reads_fail = false;
                 if (check_at_once) {
                     EXPECT_TRUE(pass_check_rolled_back());
                 }
             }});
        const std::string log = GetCapturedStdout();
        EXPECT_EQ(g_read_result, SQLITE_IOERR) << "1000 more: the check found nothing";
        EXPECT_EQ(ok_messages(answer),
                  (std::vector<std::string>{ok_message(lost, false, STORE_FAILED),
                                            ok_message(later, true, "")}))
            << answer << log;
        EXPECT_EQ(count_occurrences(log, "[ERROR]"), 1u) << log;
        EXPECT_NE(log.find("Failed to commit stored events: disk I/O error"), std::string::npos)
            << log;
        EXPECT_FALSE(pass_check_rolled_back());
    }
    EXPECT_EQ(sql_value(path,
                        "SELECT group_concat(content) FROM (SELECT content FROM events WHERE kind "
                        "= 1 ORDER BY seq)"),
              "later,later 2");
}

}  // namespace
