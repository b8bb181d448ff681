// Memory handed back to the system when the relay goes idle: connections leave the heap full of
// free chunks that glibc keeps (after 20 rounds of 2000 connections, 28 MB resident against
// 7 MB idle, 0.6 MB of it in use); malloc_trim returns them once the last connection closed.
#pragma once

// Counts a WebSocket connection that was established.
void note_connection_opened(void);
// Counts a WebSocket connection that was established and has closed.
void note_connection_closed(void);
// Called after every service pass. When no connection is open and one has closed since the last
// call that trimmed, calls malloc_trim(0) and returns true; otherwise does nothing and returns
// false. After the pass, so that libwebsockets has freed its own records of the closed ones.
bool release_idle_memory(void);
