// Wiping of secrets: key pads, hash states, copies of keys. Internal: not installed.
#pragma once

#include <cstddef>

namespace ostrel::internal {

// Zeroes n bytes at p in a way the compiler does not remove as a dead store, also when p is
// a local that goes out of scope right after.
void secure_zero(void* p, size_t n) noexcept;

// Wipes the object it was given when it goes out of scope, so that every return of a function
// that holds a secret in a local wipes that local, the early ones too. Declare it right after
// the local:  uint8_t data[32];  wipe_on_exit wipe_data(data);
template <typename T>
struct wipe_on_exit {
    explicit wipe_on_exit(T& secret) noexcept : object(secret) {}
    ~wipe_on_exit() { secure_zero(&object, sizeof object); }
    wipe_on_exit(const wipe_on_exit&) = delete;
    wipe_on_exit& operator=(const wipe_on_exit&) = delete;

    T& object;
};

}  // namespace ostrel::internal
