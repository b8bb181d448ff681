// Checkpoints off the service thread: a second connection to the same file, used by one thread of
// its own, copies the WAL back into the database file while the service thread goes on
// committing. The service thread only asks for a checkpoint after a commit.
#pragma once

#include <sqlite3.h>

// Starts the checkpoint thread for the file at path that db (the service thread's connection,
// in WAL mode) has open, and hands it db's checkpoints: from now on db runs none inside its
// commits, except past the WAL's hard bound below. 0 when started; -1 when the file is not in WAL
// mode or the thread or its connection cannot start, and db keeps checkpointing inside its
// commits as before.
int checkpoint_thread_start(sqlite3* db, const char* path);
// Stops the thread (a checkpoint under way finishes first) and closes its connection, so that db
// closes as the file's last connection and makes the final checkpoint. Nothing when not started.
void checkpoint_thread_stop(void);

// The WAL's size in pages after which a commit asks the thread for a checkpoint.
constexpr int CHECKPOINT_REQUEST_PAGES = 10000;
// The WAL's size in pages after which a commit checkpoints on the service thread as well. The
// WAL starts again from its beginning only when a checkpoint has copied all of it before the next
// commit begins; under steady ingest the thread can keep finishing just behind the commits, and
// then the WAL grows without end. The service thread's own checkpoint, between two of its
// commits, copies it all.
constexpr int CHECKPOINT_HARD_PAGES = 40000;
