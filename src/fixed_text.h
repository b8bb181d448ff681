// The fixed text fields of the relay's records (a connection's address, a subscription's id, a
// page's cursor) are written by one helper.
#pragma once

#include <cstddef>
#include <cstring>

// Copies src into a fixed field of size bytes, cutting it to size-1 characters, NUL-ended. A
// null src gives "".
inline void copy_truncated(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    size_t n = 0;
    if (src != nullptr) {
        while (n + 1 < size && src[n] != '\0') ++n;
        std::memcpy(dst, src, n);
    }
    dst[n] = '\0';
}
