// Idle memory release: a count of open WebSocket connections, and malloc_trim(0) once after
// the count falls to zero. Single-threaded, like the service loop that calls it.
#include "idle_memory.h"

#include <malloc.h>

namespace {

long g_open_connections = 0;
bool g_closed_since_trim = false;

}  // namespace

void note_connection_opened(void) { ++g_open_connections; }

void note_connection_closed(void) {
    if (g_open_connections > 0) --g_open_connections;
    g_closed_since_trim = true;
}

bool release_idle_memory(void) {
    if (g_open_connections > 0 || !g_closed_since_trim) return false;
    g_closed_since_trim = false;
    // Trimming walks the heap; once per fall to idle costs a few milliseconds at most.
    malloc_trim(0);
    return true;
}
