// `ostrel backup` against a relay that is storing events: the copy passes integrity_check and
// holds every event acknowledged before it began, and bad uses leave nothing behind.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_signer.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "ws_test_client.h"

namespace {

using Backup = relay_test;

// Publishes events one after another until told to stop, recording the ids the relay
// acknowledged as stored.
struct ingest_thread_t {
    // Must be set before the thread starts, since run reads it at once and it has no default.
    int port;
    // Read only at the top of the loop in run, so an event already being published is still
    // answered and recorded before the thread ends.
    std::atomic<bool> stop{false};
    // Set when the connection fails or an event is refused. The test's wait for rows also watches
    // it, as the count would otherwise never reach 600 and the wait would not end.
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::vector<std::string> acknowledged;  // guarded by lock
    // Has to be joined before the struct is destroyed: destroying a joinable std::thread
    // terminates the whole test program.
    std::thread thread;

    void run() {
        ws_test_client client;
        if (!client.connect(port)) {
            failed = true;
            return;
        }
        const test_signer_t signer = make_test_signer(9);
        for (int i = 0; !stop; ++i) {
            test_event_t event;
            // A new time and a new content for each i give each event its own id, so none is a
            // duplicate of an earlier one.
            event.created_at = 1700000000 + i;
            event.content = "ingest " + std::to_string(i) + std::string(200, 'x');
            const std::string text = sign_test_event(signer, event);
            const ok_reply_t reply = publish_event(client, text);
            if (!reply.accepted) {
                failed = true;
                return;
            }
            // Taken only after the reply has arrived, so the test thread can count or copy the ids
            // while a publish is waiting on the relay.
            std::lock_guard<std::mutex> guard(lock);
            // The opening {"id":" is 7 characters long, so the id fills offsets 7 to 70.
            acknowledged.push_back(text.substr(7, 64));  // {"id":"<64 hex>",...
        }
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return acknowledged.size();
    }
    // Returns a copy made under the lock, which the caller can walk while run keeps appending.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return acknowledged;
    }
};

std::string single_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string text = "<none>";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return text;
}

// The ids of wanted that the events table of the file at path lacks.
std::vector<std::string> missing_ids(sqlite3* db, const std::vector<std::string>& wanted) {
    std::vector<std::string> missing;
    sqlite3_stmt* stmt = nullptr;
    // If this fails, as with no events table, stmt stays null, no step returns a row and every
    // wanted id is reported missing.
    sqlite3_prepare_v2(db, "SELECT 1 FROM events WHERE id = ?", -1, &stmt, nullptr);
    for (const std::string& id : wanted) {
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_ROW) missing.push_back(id);
        // A statement that has been stepped must be reset before the next id can be bound to it.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return missing;
}

TEST_F(Backup, CopyDuringIngestIsWholeAndHoldsEveryAcknowledgedEvent) {
    ingest_thread_t ingest;
    ingest.port = relay.port;
    ingest.thread = std::thread([&] { ingest.run(); });
    // Enough rows for a copy of many steps, with the relay committing between them.
    while (ingest.count() < 600 && !ingest.failed) std::this_thread::yield();
    // Taken before the backup starts, so the copy must hold all of these ids. Events acknowledged
    // later may or may not be in it and are only counted.
    const std::vector<std::string> before = ingest.snapshot();
    std::string out, err;
    const int status = run_relay_to_exit(relay.dir, {"backup", "copy.db"}, &out, &err);
    // The list only grows, so this difference cannot wrap below zero.
    const size_t during = ingest.count() - before.size();
    ingest.stop = true;
    // Joined ahead of the first ASSERT, because a failed ASSERT returns from the test and would
    // destroy a thread still running.
    ingest.thread.join();
    ASSERT_FALSE(ingest.failed);
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(out.find("copied to copy.db"), std::string::npos) << out;
    std::printf("[   INFO   ] %zu events acknowledged before the copy, %zu during it\n",
                before.size(), during);

    sqlite3* db = nullptr;
    // Opened read-only, so a missing copy fails here instead of being created as an empty
    // database.
    ASSERT_EQ(sqlite3_open_v2((relay.dir + "/copy.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    EXPECT_EQ(single_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(missing_ids(db, before), std::vector<std::string>{});
    sqlite3_close(db);
    // The relay served on throughout.
    EXPECT_TRUE(serves_a_new_client(relay.port));
}

TEST(BackupOptions, BadUsesExitOneAndLeaveNoFile) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    struct bad_case_t {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    // The cases keep only c_str() pointers into this string, so it must outlive them.
    const std::string usage = "ostrel backup: usage: ostrel backup [--db PATH] DEST\n";
    const bad_case_t cases[] = {
        {"no destination", {"backup"}, usage.c_str()},
        {"two destinations", {"backup", "a.db", "b.db"}, usage.c_str()},
        {"unknown option", {"backup", "--fast", "a.db"}, usage.c_str()},
        {"destination exists",
         {"backup", "db/ostrel.db"},
         "ostrel backup: the destination exists; remove it first\n"},
        {"no source",
         {"backup", "--db", "missing/none.db", "a.db"},
         "ostrel backup: cannot open missing/none.db: unable to open database file\n"},
    };
    // The cases share one directory, so a stray a.db would also fail the cases after the one that
    // left it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out, err;
        EXPECT_EQ(run_relay_to_exit(relay.dir, c.args, &out, &err), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, c.error);
        struct stat st;
        EXPECT_NE(stat((relay.dir + "/a.db").c_str(), &st), 0);
        EXPECT_NE(stat((relay.dir + "/a.db.partial").c_str(), &st), 0);
    }
}

}  // namespace
