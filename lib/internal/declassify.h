// Marks a value computed from secrets as public just before the code branches on it (a
// validity flag, the position of a bad digit), as libsecp256k1's secp256k1_declassify does.
// A no-op in the library; the build that checks constant-time code under valgrind defines
// OSTREL_CTIME_CHECK, and valgrind then reports any other branch or index on a secret.
#pragma once

#include <cstddef>

#if defined(OSTREL_CTIME_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace ostrel::internal {

inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) noexcept {
#if defined(OSTREL_CTIME_CHECK)
    VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

}  // namespace ostrel::internal
