// The sync thread: it waits for a request, syncs the WAL file once for every request that came
// before it began, and tells the service thread. Its mutex is a leaf: nothing else is locked
// while it is held, and it is not held during a sync or a wake.
#include "store/wal_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "store/database.h"

namespace {

struct wal_syncer_t {
    pthread_mutex_t lock;
    pthread_cond_t asked;     // signalled on a request or on stopping
    pthread_cond_t finished;  // broadcast after each sync
    // Guarded by lock.
    uint64_t requested;  // the newest ticket asked for
    uint64_t done;       // every ticket up to this one has had its sync
    uint64_t failed_after, failed_through;
    int error;
    duration_histogram_t durations;
    bool stopping;
    // Service thread only, or set before the thread starts.
    bool running;
    int fd;  // the WAL file
    void (*wake)(void);
    wal_sync_fn sync;
    pthread_t thread;
};

wal_syncer_t g_syncer = {PTHREAD_MUTEX_INITIALIZER,
                         PTHREAD_COND_INITIALIZER,
                         PTHREAD_COND_INITIALIZER,
                         0,
                         0,
                         0,
                         0,
                         0,
                         {},
                         false,
                         false,
                         -1,
                         nullptr,
                         nullptr,
                         {}};

int sync_data(int fd) { return fdatasync(fd); }

void* run_syncs(void*) {
    pthread_mutex_lock(&g_syncer.lock);
    for (;;) {
        while (g_syncer.requested == g_syncer.done && !g_syncer.stopping)
            pthread_cond_wait(&g_syncer.asked, &g_syncer.lock);
        if (g_syncer.requested == g_syncer.done) break;  // stopping, with nothing left
        const uint64_t target = g_syncer.requested;
        pthread_mutex_unlock(&g_syncer.lock);
        const int64_t started = metrics_now_ns();
        const int rc = g_syncer.sync(g_syncer.fd);
        const int error = rc == 0 ? 0 : errno != 0 ? errno : EIO;
        const int64_t took = metrics_now_ns() - started;
        pthread_mutex_lock(&g_syncer.lock);
        metrics_observe(&g_syncer.durations, took);
        if (error != 0) {
            if (g_syncer.error == 0) {
                g_syncer.failed_after = g_syncer.done;
                g_syncer.error = error;
            }
            g_syncer.failed_through = target;
        }
        g_syncer.done = target;
        pthread_cond_broadcast(&g_syncer.finished);
        pthread_mutex_unlock(&g_syncer.lock);
        g_syncer.wake();
        pthread_mutex_lock(&g_syncer.lock);
    }
    pthread_mutex_unlock(&g_syncer.lock);
    return nullptr;
}

// The directory's entry of a file created since the last sync of the directory is lost at a
// power cut with the file's data: the WAL file may be new.
bool sync_directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

int wal_sync_start(sqlite3* db, void (*wake)(void), wal_sync_fn sync) {
    if (g_syncer.running || db == nullptr || wake == nullptr || !database_in_wal_mode(db))
        return -1;
    const char* main_file = sqlite3_db_filename(db, "main");
    if (main_file == nullptr || main_file[0] == '\0') return -1;  // in memory
    const std::string wal_path = std::string(main_file) + "-wal";
    // Opened before any of the writes it syncs, so that a write-back error reaches this
    // descriptor's sync.
    const int fd = open(wal_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!sync_directory_of(wal_path)) {
        close(fd);
        return -1;
    }
    g_syncer.requested = 0;
    g_syncer.done = 0;
    g_syncer.failed_after = 0;
    g_syncer.failed_through = 0;
    g_syncer.error = 0;
    g_syncer.durations = {};
    g_syncer.stopping = false;
    g_syncer.fd = fd;
    g_syncer.wake = wake;
    g_syncer.sync = sync != nullptr ? sync : sync_data;
    if (pthread_create(&g_syncer.thread, nullptr, run_syncs, nullptr) != 0) {
        close(fd);
        g_syncer.fd = -1;
        return -1;
    }
    pthread_setname_np(g_syncer.thread, "ostrel-sync");
    g_syncer.running = true;
    return 0;
}

void wal_sync_stop(void) {
    if (!g_syncer.running) return;
    pthread_mutex_lock(&g_syncer.lock);
    g_syncer.stopping = true;
    pthread_cond_signal(&g_syncer.asked);
    pthread_mutex_unlock(&g_syncer.lock);
    pthread_join(g_syncer.thread, nullptr);
    close(g_syncer.fd);
    g_syncer.fd = -1;
    g_syncer.running = false;
}

bool wal_sync_running(void) { return g_syncer.running; }

void wal_sync_request(uint64_t ticket) {
    pthread_mutex_lock(&g_syncer.lock);
    if (ticket > g_syncer.requested) {
        g_syncer.requested = ticket;
        pthread_cond_signal(&g_syncer.asked);
    }
    pthread_mutex_unlock(&g_syncer.lock);
}

wal_sync_result_t wal_sync_take(void) {
    pthread_mutex_lock(&g_syncer.lock);
    const wal_sync_result_t result = {g_syncer.done, g_syncer.failed_after, g_syncer.failed_through,
                                      g_syncer.error, g_syncer.durations};
    g_syncer.durations = {};
    g_syncer.failed_after = 0;
    g_syncer.failed_through = 0;
    g_syncer.error = 0;
    pthread_mutex_unlock(&g_syncer.lock);
    return result;
}

void wal_sync_wait(uint64_t ticket) {
    pthread_mutex_lock(&g_syncer.lock);
    while (g_syncer.done < ticket && g_syncer.requested >= ticket)
        pthread_cond_wait(&g_syncer.finished, &g_syncer.lock);
    pthread_mutex_unlock(&g_syncer.lock);
}
