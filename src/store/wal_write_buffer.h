// WAL frames written a few system calls per commit rather than two per frame. SQLite writes each
// frame of the WAL as two writes, its 24-byte header and then its page, so a commit of a thousand
// pages costs two thousand pwrite calls, each paying the file system's per-call and per-page work
// (the header's write and the page's both touch the page the header lands on). A VFS over the
// default one gathers a transaction's frames in memory, in order, and writes them at once before
// the frame that ends the commit, which it writes directly: SQLite makes a commit visible to other
// connections (the WAL index's header) only after that frame's write has returned, so every frame
// a reader may look at, or a recovery after a crash, is in the file by then. Every other call on
// the WAL file writes what is gathered first, so reads, syncs, size queries and writes elsewhere in
// the file see the file as SQLite wrote it. Database files and journals are the default VFS's own,
// untouched.
#pragma once

#include <sqlite3.h>

// The name of the relay's VFS, for sqlite3_open_v2.
constexpr const char* WAL_WRITE_BUFFER_VFS = "ostrel-wal-buffer";
// Bytes gathered before they are written even without a commit: a transaction larger than this
// is written in pieces of this size. The default VFS writes less than 128 KiB per call (it masks
// a larger length, and the write then fails as a full disk), so a piece stays below that.
constexpr int WAL_WRITE_BUFFER_BYTES = 120 * 1024;

// Registers such a VFS under name (not as the default) over the VFS named below (null: the
// default VFS). A name registered already is left as it is. SQLITE_OK, or SQLite's error when it
// cannot be registered (SQLITE_NOTFOUND: no VFS below of that name; SQLITE_FULL: more than four).
int wal_write_buffer_register(const char* name = WAL_WRITE_BUFFER_VFS, const char* below = nullptr);
