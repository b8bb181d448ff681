// The checkpoint thread: it waits for a request from the service thread's WAL hook and runs one
// passive checkpoint on its own connection, which never waits for the writer nor stops it. The
// thread's mutex is a leaf: nothing else is locked while it is held, and it is not held while a
// checkpoint runs.
#include "store/checkpoint_thread.h"

#include <pthread.h>

#include "store/database.h"

namespace {

constexpr const char* OPEN_WAL_SQL = "SELECT count(*) FROM sqlite_master";

struct checkpointer_t {
    pthread_mutex_t lock;
    pthread_cond_t wake;  // signalled on a request or on stopping
    bool requested;       // guarded by lock
    bool stopping;        // guarded by lock
    bool running;         // service thread only
    sqlite3* db;          // the thread's own connection; set before it starts
    sqlite3* served;      // the service thread's connection, whose WAL hook asks
    pthread_t thread;
};

checkpointer_t g_checkpointer = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, false, false, nullptr, nullptr, {}};

// Runs one checkpoint per request until stopped; a request that came during a checkpoint runs
// the next one at once.
void* run_checkpoints(void*) {
    pthread_mutex_lock(&g_checkpointer.lock);
    for (;;) {
        while (!g_checkpointer.requested && !g_checkpointer.stopping)
            pthread_cond_wait(&g_checkpointer.wake, &g_checkpointer.lock);
        if (g_checkpointer.stopping) break;
        g_checkpointer.requested = false;
        pthread_mutex_unlock(&g_checkpointer.lock);
        // A checkpoint that cannot finish (busy, an I/O error) leaves the WAL as it is: the
        // events stay committed in it, and the next request tries again.
        sqlite3_wal_checkpoint_v2(g_checkpointer.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
        pthread_mutex_lock(&g_checkpointer.lock);
    }
    pthread_mutex_unlock(&g_checkpointer.lock);
    return nullptr;
}

// The service connection's WAL hook, run after each of its commits with the WAL's size.
int after_commit(void*, sqlite3* db, const char* schema, int pages) {
    if (pages >= CHECKPOINT_HARD_PAGES) {
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= CHECKPOINT_REQUEST_PAGES) {
        pthread_mutex_lock(&g_checkpointer.lock);
        g_checkpointer.requested = true;
        pthread_cond_signal(&g_checkpointer.wake);
        pthread_mutex_unlock(&g_checkpointer.lock);
    }
    return SQLITE_OK;
}

}  // namespace

int checkpoint_thread_start(sqlite3* db, const char* path) {
    if (g_checkpointer.running || !database_in_wal_mode(db)) return -1;
    sqlite3* own = nullptr;
    if (sqlite3_open_v2(path, &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(own);
        return -1;
    }
    // A connection that has read nothing has not opened the WAL yet, and its checkpoints would
    // do nothing.
    if (sqlite3_exec(own, OPEN_WAL_SQL, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(own);
        return -1;
    }
    g_checkpointer.db = own;
    g_checkpointer.requested = false;
    g_checkpointer.stopping = false;
    if (pthread_create(&g_checkpointer.thread, nullptr, run_checkpoints, nullptr) != 0) {
        sqlite3_close(own);
        g_checkpointer.db = nullptr;
        return -1;
    }
    pthread_setname_np(g_checkpointer.thread, "ostrel-ckpt");
    g_checkpointer.running = true;
    g_checkpointer.served = db;
    // Replaces the automatic checkpoint, which is a WAL hook of its own.
    sqlite3_wal_hook(db, after_commit, nullptr);
    return 0;
}

void checkpoint_thread_stop(void) {
    if (!g_checkpointer.running) return;
    sqlite3_wal_hook(g_checkpointer.served, nullptr, nullptr);
    g_checkpointer.served = nullptr;
    pthread_mutex_lock(&g_checkpointer.lock);
    g_checkpointer.stopping = true;
    pthread_cond_signal(&g_checkpointer.wake);
    pthread_mutex_unlock(&g_checkpointer.lock);
    pthread_join(g_checkpointer.thread, nullptr);
    sqlite3_close(g_checkpointer.db);
    g_checkpointer.db = nullptr;
    g_checkpointer.running = false;
}
