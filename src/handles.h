// RAII for the C libraries' handles: one deleter template and an alias per handle.
#pragma once

#include <cjson/cJSON.h>
#include <pthread.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>

template <auto free_fn>
struct free_with {
    template <typename T>
    void operator()(T* p) const noexcept {
        free_fn(p);
    }
};

using json_ptr = std::unique_ptr<cJSON, free_with<cJSON_Delete>>;
using json_text_ptr = std::unique_ptr<char, free_with<cJSON_free>>;  // from cJSON_Print
using stmt_ptr = std::unique_ptr<sqlite3_stmt, free_with<sqlite3_finalize>>;
using malloc_ptr = std::unique_ptr<char, free_with<std::free>>;

// Holds a mutex for a scope.
struct mutex_guard {
    explicit mutex_guard(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~mutex_guard() { pthread_mutex_unlock(mutex_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    pthread_mutex_t* mutex_;
};
