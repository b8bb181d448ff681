// The WAL write buffer: a connection through it writes a commit's frames in a few system calls,
// and every commit is in the file by the time COMMIT returns: another connection sees it at
// once, and a copy of the files taken right then (what a crash of the process would leave) holds
// it. Transactions that spill pages before their commit, larger ones than the buffer, and
// rollbacks are among the cases.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "relay_process.h"
#include "store/wal_write_buffer.h"

namespace {

namespace fs = std::filesystem;

// This process's write system calls so far.
long long write_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

sqlite3* open_with(const std::string& path, const char* vfs) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
              SQLITE_OK);
    return db;
}

long long count_rows(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    long long count = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM notes", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return count;
}

std::string integrity(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return result;
}

class WalWriteBuffer : public testing::Test {
protected:
    std::string dir, path;
    sqlite3* writer = nullptr;
    sqlite3* reader = nullptr;

    void SetUp() override {
        ASSERT_EQ(wal_write_buffer_register(), SQLITE_OK);
        dir = make_temp_dir();
        path = dir + "/notes.db";
        writer = open_with(path, WAL_WRITE_BUFFER_VFS);
        // A small cache makes a large transaction spill pages into the WAL before its commit,
        // and read some of them back; no checkpoint runs unless a test asks for one.
        ASSERT_EQ(sqlite3_exec(writer,
                               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                               "PRAGMA cache_size = 16; PRAGMA wal_autocheckpoint = 0;"
                               "CREATE TABLE notes (body BLOB, tag BLOB);"
                               "CREATE INDEX notes_tag ON notes (tag);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        reader = open_with(path, nullptr);
    }
    void TearDown() override {
        sqlite3_close(reader);
        sqlite3_close(writer);
    }

    int insert(int rows, bool commit = true) {
        const std::string sql =
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
            "FROM n WHERE i < " +
            std::to_string(rows) +
            ") INSERT INTO notes SELECT randomblob(300), randomblob(32) FROM "
            "n; " +
            (commit ? "COMMIT;" : "ROLLBACK;");
        return sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr);
    }

    // What a crash of the process right now would leave: the database and WAL files as they
    // are in the file system, opened where no shared memory of theirs exists.
    long long rows_in_a_copy(int copy) {
        const std::string to = dir + "/copy" + std::to_string(copy);
        fs::create_directories(to);
        fs::copy_file(path, to + "/notes.db");
        if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", to + "/notes.db-wal");
        sqlite3* db = open_with(to + "/notes.db", nullptr);
        const long long rows = count_rows(db);
        EXPECT_EQ(integrity(db), "ok") << "copy " << copy;
        sqlite3_close(db);
        return rows;
    }
};

TEST_F(WalWriteBuffer, EveryCommitIsInTheFileWhenItReturns) {
    struct step_t {
        const char* name;
        int rows;
        bool commit;
    };
    // About 12 rows fill a 4 KiB page of the table; the buffer holds 29 frames.
    const step_t steps[] = {
        {"one row", 1, true},
        {"one page", 12, true},
        {"just under one write of the buffer", 300, true},
        {"several writes of the buffer, pages spilled", 3000, true},
        {"rolled back after spilling", 3000, false},
        {"one row after the rollback", 1, true},
        {"a large one", 20000, true},
    };
    long long expected = 0;
    int copy = 0;
    for (const step_t& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(insert(step.rows, step.commit), SQLITE_OK);
        if (step.commit) expected += step.rows;
        EXPECT_EQ(count_rows(reader), expected);
        EXPECT_EQ(rows_in_a_copy(copy++), expected);
    }
    // A checkpoint from the other connection copies exactly what was committed.
    ASSERT_EQ(
        sqlite3_wal_checkpoint_v2(reader, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
        SQLITE_OK);
    ASSERT_EQ(insert(5), SQLITE_OK);  // the WAL starts again from its beginning
    expected += 5;
    EXPECT_EQ(count_rows(reader), expected);
    EXPECT_EQ(rows_in_a_copy(copy++), expected);
    EXPECT_EQ(integrity(writer), "ok");
}

// Two writes per frame through the default VFS, a few per commit through the buffer.
TEST_F(WalWriteBuffer, WritesACommitInAFewCalls) {
    // A cache that holds every page: nothing spills before a commit.
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA cache_size = 2000;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(insert(1), SQLITE_OK);  // the WAL's header and first frames are written
    const int commits = 50;
    long long before = write_calls();
    for (int i = 0; i < commits; ++i) ASSERT_EQ(insert(30), SQLITE_OK);
    const long long buffered_small = write_calls() - before;
    before = write_calls();
    ASSERT_EQ(insert(2000), SQLITE_OK);
    const long long buffered_large = write_calls() - before;

    sqlite3* plain = open_with(path, nullptr);
    ASSERT_EQ(sqlite3_exec(plain, "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::swap(plain, writer);
    before = write_calls();
    for (int i = 0; i < commits; ++i) ASSERT_EQ(insert(30), SQLITE_OK);
    const long long plain_small = write_calls() - before;
    before = write_calls();
    ASSERT_EQ(insert(2000), SQLITE_OK);
    const long long plain_large = write_calls() - before;
    std::swap(plain, writer);
    sqlite3_close(plain);

    // 30 rows dirty about 45 pages (three of the table, one leaf of the index for nearly every
    // row, its tag being random): two writes of gathered frames and two for the commit's frame,
    // where the default VFS makes two per page. 2,000 rows are about 300 pages: some twenty
    // writes against 600.
    const std::string figures = std::to_string(buffered_small) + " and " +
                                std::to_string(buffered_large) + " writes buffered, " +
                                std::to_string(plain_small) + " and " +
                                std::to_string(plain_large) + " not";
    EXPECT_LE(buffered_small, 5 * commits) << figures;
    EXPECT_GE(plain_small, 60 * commits) << figures;
    EXPECT_LE(buffered_large, 30) << figures;
    EXPECT_GE(plain_large, 400) << figures;
    EXPECT_EQ(count_rows(reader), 1 + 2 * (commits * 30 + 2000));
}

}  // namespace
