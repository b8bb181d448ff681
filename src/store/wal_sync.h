// The WAL synced off the service thread. An event's transaction commits without waiting for the
// disk (its frames are written to the WAL file, not yet synced), and this thread makes them
// durable with one fdatasync of the WAL file before the event's OK may leave. The service thread
// goes on reading, verifying and committing meanwhile, and one sync covers every commit made
// before it began: the same durability as a commit that syncs itself, without the service thread
// waiting for the disk.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "metrics.h"

// Makes the data written to file descriptor fd durable; 0 on success, else -1 with errno set.
// fdatasync, or a test's stand-in.
using wal_sync_fn = int (*)(int fd);

// What the thread has finished: every ticket up to done has had its sync. Syncs that failed
// since the last wal_sync_take cover the tickets after failed_after up to failed_through, with
// error the errno of the first of them (0 and no range when none failed). After a failed sync
// a later one proves nothing of the data before it: the kernel may have dropped those pages.
// durations holds the syncs finished since the last wal_sync_take.
struct wal_sync_result_t {
    uint64_t done;
    uint64_t failed_after;
    uint64_t failed_through;
    int error;
    duration_histogram_t durations;
};

// Starts the thread for the WAL of db (a file on disk in WAL mode): opens the WAL file, which
// db's reads have created, and syncs its directory once so that the file itself survives a power
// loss. wake runs on the thread after each sync and must be safe to call from any thread; sync
// is null for fdatasync. 0 when started; -1 when db is not in WAL mode, its WAL file cannot be
// opened, or the thread cannot start, and commits go on syncing themselves.
int wal_sync_start(sqlite3* db, void (*wake)(void), wal_sync_fn sync = nullptr);
// Waits for every sync asked for, then stops the thread and closes the file. Nothing when not
// started.
void wal_sync_stop(void);
bool wal_sync_running(void);

// Asks for a sync covering every commit made before this call. ticket is the caller's number for
// it, larger than every earlier one.
void wal_sync_request(uint64_t ticket);
// What has finished, and takes the failures reported so far.
wal_sync_result_t wal_sync_take(void);
// Blocks until the sync of ticket (asked for already) has finished.
void wal_sync_wait(uint64_t ticket);
