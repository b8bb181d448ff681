// `ostrel backup`: SQLite's online backup from a read snapshot held for the whole copy, in small
// steps with pauses, into a temporary file renamed into place at the end.
#include "tools/tool_backup.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "handles.h"
#include "relay_limits.h"

namespace {

// Pages copied per step (4 KiB each: 256 KiB) and the pause after each step. The copy reads
// from its own snapshot, so the pause is for the disk the relay shares, not for a lock.
constexpr int BACKUP_PAGES_PER_STEP = 64;
constexpr int BACKUP_PAUSE_MS = 5;
// Waits for a lock that a checkpoint or a commit holds for a moment.
constexpr int BACKUP_BUSY_TIMEOUT_MS = 5000;
// A read transaction on the source: every step then copies from the same snapshot. Without it
// each commit of the relay would restart the copy from its first page, and a busy relay could
// keep it from ever finishing.
constexpr const char* BEGIN_SNAPSHOT_SQL = "BEGIN; SELECT count(*) FROM sqlite_schema;";

using db_ptr = std::unique_ptr<sqlite3, free_with<sqlite3_close>>;

void say_db(const char* what, sqlite3* db) {
    std::fprintf(stderr, "ostrel backup: %s: %s\n", what, sqlite3_errmsg(db));
}

// Opens path with flags; null after a line on standard error.
db_ptr open_db(const char* path, int flags) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(path, &opened, flags, nullptr);
    db_ptr db(opened);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "ostrel backup: cannot open %s: %s\n", path, sqlite3_errmsg(opened));
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), BACKUP_BUSY_TIMEOUT_MS);
    return db;
}

// Copies every page of source into dest in steps: 0, or -1 after a line on standard error.
int copy_pages(sqlite3* source, sqlite3* dest, int* pages) {
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
    if (backup == nullptr) {
        say_db("cannot start the copy", dest);
        return -1;
    }
    int rc;
    while ((rc = sqlite3_backup_step(backup, BACKUP_PAGES_PER_STEP)) == SQLITE_OK ||
           rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        usleep(BACKUP_PAUSE_MS * 1000);
    *pages = sqlite3_backup_pagecount(backup);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "ostrel backup: the copy failed: %s\n", sqlite3_errstr(rc));
        return -1;
    }
    return 0;
}

// The copy of source_path into temp_path: 0, or -1 after a line on standard error.
int write_copy(const char* source_path, const std::string& temp_path, int* pages) {
    db_ptr source = open_db(source_path, SQLITE_OPEN_READONLY);
    if (!source) return -1;
    if (sqlite3_exec(source.get(), BEGIN_SNAPSHOT_SQL, nullptr, nullptr, nullptr) != SQLITE_OK) {
        say_db("cannot read the database", source.get());
        return -1;
    }
    db_ptr dest = open_db(temp_path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!dest) return -1;
    if (copy_pages(source.get(), dest.get(), pages) != 0) return -1;
    sqlite3_exec(source.get(), "COMMIT;", nullptr, nullptr, nullptr);
    return 0;
}

}  // namespace

int run_backup(int argc, char** argv) {
    const char* db_path = DATABASE_PATH;
    const char* dest = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
            db_path = argv[++i];
        } else if (dest == nullptr && argv[i][0] != '-' && argv[i][0] != '\0') {
            dest = argv[i];
        } else {
            std::fputs("ostrel backup: usage: ostrel backup [--db PATH] DEST\n", stderr);
            return 1;
        }
    }
    struct stat st;
    if (dest == nullptr || stat(dest, &st) == 0) {
        std::fputs(dest == nullptr ? "ostrel backup: usage: ostrel backup [--db PATH] DEST\n"
                                   : "ostrel backup: the destination exists; remove it first\n",
                   stderr);
        return 1;
    }
    const std::string temp_path = std::string(dest) + ".partial";
    std::remove(temp_path.c_str());
    int pages = 0;
    if (write_copy(db_path, temp_path, &pages) != 0 || std::rename(temp_path.c_str(), dest) != 0) {
        std::remove(temp_path.c_str());
        if (pages > 0) std::fprintf(stderr, "ostrel backup: cannot rename to %s\n", dest);
        return 1;
    }
    std::printf("ostrel backup: %d pages of %s copied to %s\n", pages, db_path, dest);
    return 0;
}
