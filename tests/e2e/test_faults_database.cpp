// Database faults: a database locked by another process, a stored query on a busy database and
// a full disk. Each time the relay refuses what it cannot store with OK false, keeps serving,
// and stores again once the fault is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "event_signer.h"
#include "relay_launch.h"
#include "relay_messages.h"
#include "relay_process.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

constexpr const char* REFUSED = "error: failed to store event";

// A second connection to the relay's database holding a lock until it is released.
struct db_lock_holder {
    sqlite3* db = nullptr;

    // BEGIN EXCLUSIVE keeps other writers out, and in rollback-journal mode readers too.
    bool acquire(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
        return sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    void release() {
        if (db == nullptr) return;
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db = nullptr;
    }
    ~db_lock_holder() { release(); }
};

// A small tmpfs mounted for one test and detached with it. Mounting needs root.
struct tmpfs_mount {
    std::string path;
    bool mounted = false;

    bool mount_at(const std::string& where, const char* size) {
        path = where;
        mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, size) == 0;
        return mounted;
    }
    ~tmpfs_mount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
};

// Writes zeros to path until the file system is full.
void fill_file_system(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    static const std::vector<char> block(64 * 1024, 0);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
}

std::string signed_event(int n) {
    static const test_signer_t signer = make_test_signer(23);
    test_event_t event;
    event.created_at = 1700000000 + n;
    event.content = "fault " + std::to_string(n);
    return sign_test_event(signer, event);
}

// Each test prepares the relay's database before starting it.
struct database_faults : relay_test {
    bool start_in_setup() const override { return false; }
    // The relay stores and finds an event.
    void expect_stores(const std::string& event) {
        ws_test_client client;
        ASSERT_TRUE(client.connect(relay.port));
        const ok_reply_t ok = publish_event(client, event);
        EXPECT_TRUE(ok.received);
        EXPECT_TRUE(ok.accepted) << ok.message;
        const auto ids = request_stored_ids(
            client, "check", "{\"ids\":[\"" + json_string_member(event, "id") + "\"]}");
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(ids->size(), 1u);
    }
};

using DatabaseFaults = database_faults;

// The next message on a subscription's connection is the live delivery of event.
void expect_next_live(ws_test_client& subscriber, const std::string& event) {
    const auto message = subscriber.read(5000);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->rfind("[\"EVENT\", \"live\"", 0), 0u) << *message;
    EXPECT_NE(message->find(json_string_member(event, "id")), std::string::npos) << *message;
}

TEST_F(DatabaseFaults, LockedDatabaseRefusesEventsAndRecovers) {
    ASSERT_TRUE(relay.start());
    ws_test_client publisher, reader, subscriber;
    ASSERT_TRUE(publisher.connect(relay.port));
    ASSERT_TRUE(reader.connect(relay.port));
    ASSERT_TRUE(subscriber.connect(relay.port));
    ASSERT_TRUE(request_stored_ids(subscriber, "live", "{}").has_value());
    {
        db_lock_holder lock;
        ASSERT_TRUE(lock.acquire(relay.db_path()));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const ok_reply_t ok = publish_event(publisher, signed_event(i));
            EXPECT_TRUE(ok.received);
            EXPECT_FALSE(ok.accepted);
            EXPECT_EQ(ok.message, REFUSED);
        }
        // Readers are not blocked by a writer's lock in WAL mode: the relay goes on serving.
        EXPECT_TRUE(request_stored_ids(reader, "during", "{}").has_value());
    }
    EXPECT_NE(relay.output().find("database is locked"), std::string::npos);
    // The refused events can be sent again, and new ones are stored.
    expect_stores(signed_event(0));
    expect_stores(signed_event(100));
    // Nothing of the refused events went out live: the first delivery is the stored event.
    expect_next_live(subscriber, signed_event(0));
}

TEST_F(DatabaseFaults, StoredQueryOnABusyDatabaseLogsTheError) {
    // In WAL mode (the schema's) a writer never blocks readers. A file in rollback-journal mode,
    // as an operator may set it, does: another process's exclusive transaction then makes the
    // stored query fail part way, after its statement was prepared.
    ASSERT_TRUE(relay.prepare());
    ASSERT_TRUE(sql_exec(relay.db_path(), "PRAGMA journal_mode=DELETE;"));
    ASSERT_TRUE(relay.start());
    expect_stores(signed_event(1));
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    {
        db_lock_holder lock;
        ASSERT_TRUE(lock.acquire(relay.db_path()));
        // The client sees EOSE without the stored event; the relay says why.
        const auto ids = request_stored_ids(client, "busy", "{}");
        ASSERT_TRUE(ids.has_value());
        EXPECT_TRUE(ids->empty());
        EXPECT_TRUE(
            relay.wait_for_output("\033[31m[ERROR]\033[0m Stored-event query failed: "
                                  "database is locked"))
            << relay.output();
    }
    const auto ids = request_stored_ids(client, "after", "{}");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 1u);
}

TEST_F(DatabaseFaults, FullDiskRefusesEventsAndRecovers) {
    ASSERT_TRUE(relay.prepare(false));
    const std::string db_dir = relay.dir + "/db";
    ASSERT_EQ(mkdir(db_dir.c_str(), 0755), 0);
    tmpfs_mount disk;
    if (!disk.mount_at(db_dir, "size=16m")) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(apply_schema(relay.db_path()));
    ASSERT_TRUE(relay.start());
    ws_test_client client, subscriber;
    ASSERT_TRUE(client.connect(relay.port));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(publish_event(client, signed_event(200 + i)).accepted);
    ASSERT_TRUE(subscriber.connect(relay.port));
    ASSERT_TRUE(request_stored_ids(subscriber, "live", "{\"limit\":0}").has_value());

    fill_file_system(db_dir + "/filler");
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const ok_reply_t ok = publish_event(client, signed_event(300 + i));
        EXPECT_TRUE(ok.received);
        EXPECT_FALSE(ok.accepted);
        EXPECT_EQ(ok.message, REFUSED);
    }
    const auto during = request_stored_ids(client, "full", "{\"limit\":100}");
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->size(), 10u);
    // The insert or, later, the commit of its pass finds the disk full.
    EXPECT_NE(relay.output().find("database or disk is full"), std::string::npos);

    ASSERT_EQ(std::remove((db_dir + "/filler").c_str()), 0);
    expect_stores(signed_event(300));
    expect_stores(signed_event(400));
    expect_next_live(subscriber, signed_event(300));
    EXPECT_EQ(relay.stop(SIGINT), 0);
    EXPECT_EQ(sql_value(relay.db_path(), "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sql_value(relay.db_path(), "SELECT count(*) FROM events;"), "12");
}

}  // namespace
