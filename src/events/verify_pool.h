// The verification threads: the pure part of ingesting an EVENT (its members, id hash and
// signature) runs on a fixed pool of workers beside the service thread, which hands them
// parsed events and takes back their verdicts. Workers touch no socket, database, log or
// subscription.
#pragma once

#include <cjson/cJSON.h>

#include "store/event_ingest.h"

// One event to verify. The submitter owns it; while it is in the pool (from verify_pool_submit
// until verify_pool_take_completed returns it) only the pool touches next and check, and
// nobody may change or free the tree under event.
struct verify_job_t {
    verify_job_t* next;   // the pool's lists
    cJSON* event;         // read, never changed, by a worker
    event_check_t check;  // the verdict, set by the worker
    void* owner;          // the submitter's record, untouched by the pool
};

// The default size of the pool: one less than the cores this process may run on, at most
// MAX_VERIFY_THREADS_DEFAULT; 0 on a single core.
int default_verify_threads(void);

// Starts threads workers (0 starts none: verify_pool_submit then takes no job). wake is called
// on a worker's thread, with no lock held, when the list of completed jobs stops being empty.
// 0 when they all run; -1 when one could not be started (those started are stopped again).
int verify_pool_start(int threads, void (*wake)(void));
// The number of workers running: 0 before the start and after the stop.
int verify_pool_threads(void);
// Hands job to the workers: true when taken, false when the pool is not running or holds
// MAX_VERIFY_QUEUE_JOBS jobs already (the caller then checks the event on its own thread).
bool verify_pool_submit(verify_job_t* job);
// The jobs completed since the last call, oldest first, linked through next; null when none.
verify_job_t* verify_pool_take_completed(void);
// Lets the workers finish every job taken, then joins them. The finished jobs wait for
// verify_pool_take_completed.
void verify_pool_stop(void);
