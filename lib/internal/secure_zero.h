// Wiping of secrets: key pads, hash states, copies of keys. Internal: not installed.
#pragma once

#include <cstddef>

namespace ostrel::internal {

// Zeroes n bytes at p in a way the compiler does not remove as a dead store, also when p is
// a local that goes out of scope right after.
void secure_zero(void* p, size_t n) noexcept;

}  // namespace ostrel::internal
