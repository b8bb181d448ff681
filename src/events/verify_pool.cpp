// The verification pool: workers take jobs from one bounded queue under one mutex and
// condition variable, check them and put them on a completed list, waking the service thread
// when that list stops being empty. The service thread wakes at most one idle worker at a time;
// a worker that takes a job and leaves more queued wakes the next, so a burst of submissions
// costs the service thread one wake-up instead of one per job. The pool's mutex is a leaf: nothing
// else is locked while it is held, and it is not held while a job is checked or the service thread
// is woken.
#include "events/verify_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "relay_limits.h"

namespace {

struct job_list_t {
    verify_job_t* head;
    verify_job_t* tail;
};

struct pool_t {
    pthread_mutex_t lock;
    pthread_cond_t work;   // signalled when a job comes or the pool stops
    job_list_t queued;     // guarded by lock
    job_list_t completed;  // guarded by lock
    int in_pool;           // jobs queued or being checked; guarded by lock
    int idle;              // workers waiting for work; guarded by lock
    bool waking;           // a worker has been signalled and has not woken yet; guarded by lock
    bool stopping;         // guarded by lock
    void (*wake)(void);    // set before the workers start
    pthread_t threads[MAX_VERIFY_THREADS];
    int thread_count;  // service thread only
};

pool_t g_pool = {PTHREAD_MUTEX_INITIALIZER,
                 PTHREAD_COND_INITIALIZER,
                 {},
                 {},
                 0,
                 0,
                 false,
                 false,
                 nullptr,
                 {},
                 0};

void push(job_list_t* list, verify_job_t* job) {
    job->next = nullptr;
    (list->tail != nullptr ? list->tail->next : list->head) = job;
    list->tail = job;
}

verify_job_t* pop(job_list_t* list) {
    verify_job_t* job = list->head;
    if (job == nullptr) return nullptr;
    list->head = job->next;
    if (list->head == nullptr) list->tail = nullptr;
    job->next = nullptr;
    return job;
}

// Files a checked job, and tells whether the service thread must be woken for it.
bool complete(verify_job_t* job) {
    const bool first = g_pool.completed.head == nullptr;
    push(&g_pool.completed, job);
    g_pool.in_pool -= 1;
    return first;
}

// Wakes one idle worker for queued jobs, unless one is being woken already: while a worker is
// awake and the queue is not empty, it takes the next job itself. Called with lock held.
void wake_a_worker() {
    if (g_pool.waking || g_pool.idle == 0 || g_pool.queued.head == nullptr) return;
    g_pool.waking = true;
    pthread_cond_signal(&g_pool.work);
}

// A worker: checks jobs until the pool stops and its queue is empty.
void* run_worker(void*) {
    pthread_mutex_lock(&g_pool.lock);
    for (;;) {
        while (g_pool.queued.head == nullptr && !g_pool.stopping) {
            g_pool.idle += 1;
            pthread_cond_wait(&g_pool.work, &g_pool.lock);
            g_pool.idle -= 1;
            // Woken by the signal or not, an awake worker now looks at the queue, so the next
            // job may wake another.
            g_pool.waking = false;
        }
        verify_job_t* job = pop(&g_pool.queued);
        if (job == nullptr) break;  // stopping, and nothing left
        wake_a_worker();
        pthread_mutex_unlock(&g_pool.lock);
        job->check = check_event_for_ingest(job->event);
        pthread_mutex_lock(&g_pool.lock);
        if (complete(job) && g_pool.wake != nullptr) {
            pthread_mutex_unlock(&g_pool.lock);
            g_pool.wake();
            pthread_mutex_lock(&g_pool.lock);
        }
    }
    pthread_mutex_unlock(&g_pool.lock);
    return nullptr;
}

}  // namespace

int default_verify_threads(void) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return std::clamp(usable - 1, 0, MAX_VERIFY_THREADS_DEFAULT);
}

int verify_pool_start(int threads, void (*wake)(void)) {
    g_pool.wake = wake;
    g_pool.stopping = false;
    const int wanted = std::clamp(threads, 0, MAX_VERIFY_THREADS);
    while (g_pool.thread_count < wanted) {
        if (pthread_create(&g_pool.threads[g_pool.thread_count], nullptr, run_worker, nullptr) !=
            0) {
            verify_pool_stop();
            return -1;
        }
        // Named so that an operator's top -H (and a profile) tells the workers from the service
        // thread.
        pthread_setname_np(g_pool.threads[g_pool.thread_count], "ostrel-verify");
        g_pool.thread_count += 1;
    }
    return 0;
}

int verify_pool_threads(void) { return g_pool.thread_count; }

bool verify_pool_submit(verify_job_t* job) {
    if (g_pool.thread_count == 0) return false;
    pthread_mutex_lock(&g_pool.lock);
    const bool taken = g_pool.in_pool < MAX_VERIFY_QUEUE_JOBS;
    if (taken) {
        push(&g_pool.queued, job);
        g_pool.in_pool += 1;
        wake_a_worker();
    }
    pthread_mutex_unlock(&g_pool.lock);
    return taken;
}

verify_job_t* verify_pool_take_completed(void) {
    pthread_mutex_lock(&g_pool.lock);
    verify_job_t* jobs = g_pool.completed.head;
    g_pool.completed = {nullptr, nullptr};
    pthread_mutex_unlock(&g_pool.lock);
    return jobs;
}

void verify_pool_stop(void) {
    pthread_mutex_lock(&g_pool.lock);
    g_pool.stopping = true;
    pthread_cond_broadcast(&g_pool.work);
    pthread_mutex_unlock(&g_pool.lock);
    for (int i = 0; i < g_pool.thread_count; ++i) pthread_join(g_pool.threads[i], nullptr);
    g_pool.thread_count = 0;
}
