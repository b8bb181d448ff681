// The checkpoint thread: the WAL that the service connection's commits fill is copied back into
// the database file by the thread while the service connection goes on, and closing the database
// stops the thread first, so that the service connection closes as the last one and takes the
// WAL away.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "store/checkpoint_thread.h"
#include "store/database.h"

namespace {

constexpr int PAGE_BYTES = 4096;

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// How many of this process's threads bear the checkpoint thread's name.
int checkpoint_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "ostrel-ckpt") ++count;
    }
    return count;
}

// A database file in WAL mode with one table of blobs, in a directory of its own.
class CheckpointThreadTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-checkpoint-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/ostrel.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (b BLOB);", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    void TearDown() override {
        close_database();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Commits rows of one page each, 100 per transaction, on the service connection.
    void commit_pages(int pages) {
        for (int done = 0; done < pages; done += 100) {
            ASSERT_EQ(sqlite3_exec(g_db,
                                   "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                   "FROM n WHERE i < 100) INSERT INTO t SELECT randomblob(3900) "
                                   "FROM n; COMMIT;",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
    }
    std::string dir_;
    std::string path_;
};

TEST_F(CheckpointThreadTest, CopiesTheWalIntoTheFileOnItsOwnThread) {
    ASSERT_EQ(init_database(path_.c_str(), 16384), 0);
    EXPECT_EQ(checkpoint_threads(), 1);
    const long long before = file_size(path_);
    // Past the thread's request, short of the service connection's own hard bound.
    static_assert(CHECKPOINT_REQUEST_PAGES + 1000 < CHECKPOINT_HARD_PAGES);
    commit_pages(CHECKPOINT_REQUEST_PAGES + 1000);
    const long long copied = static_cast<long long>(CHECKPOINT_REQUEST_PAGES) * PAGE_BYTES;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (file_size(path_) < before + copied && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(file_size(path_), before + copied);
    close_database();
    EXPECT_EQ(checkpoint_threads(), 0);
    EXPECT_EQ(file_size(path_ + "-wal"), -1) << "the last connection's close removes the WAL";
}

TEST_F(CheckpointThreadTest, StartsOnlyOnceAndOnlyForAWalFile) {
    ASSERT_EQ(init_database(path_.c_str(), 16384), 0);
    EXPECT_EQ(checkpoint_thread_start(g_db, path_.c_str()), -1) << "already running";
    close_database();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(checkpoint_thread_start(db, path_.c_str()), -1) << "a rollback journal";
    sqlite3_close(db);
}

}  // namespace
