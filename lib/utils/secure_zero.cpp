// secure_zero: a memset that the optimiser must keep. The empty asm statement takes the
// pointer and clobbers memory, so the compiler has to assume the zeroes are read.
#include "secure_zero.h"

#include <cstring>

namespace ostrel::internal {

void secure_zero(void* p, size_t n) noexcept {
    if (n == 0) return;
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace ostrel::internal
