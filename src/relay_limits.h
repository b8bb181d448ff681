// Every limit the relay compiles in, in one place, and the few that a test program may lower.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int DEFAULT_PORT = 8888;
constexpr const char* DATABASE_PATH = "db/ostrel.db";
// SQLite's page cache for the relay's connection, in KiB: it holds the indexes' hot pages.
constexpr int DATABASE_CACHE_KIB = 16384;
// How long the relay's statements wait for another connection's lock before they fail. An
// import's transaction holds the write lock for about 20 ms and its synced commit; 250 ms leaves
// room for a slow disk's sync, while a lock held for good (an operator's open transaction in
// sqlite3) stalls the service thread only briefly for each statement.
constexpr int DATABASE_BUSY_TIMEOUT_MS = 250;
// Transactions whose messages may wait for the sync thread at once. A sync takes a few
// milliseconds and covers every commit before it, so a handful wait in practice; a full ring
// makes the next commit wait for the disk, as a commit that syncs itself does.
constexpr size_t AWAITING_SYNC_TRANSACTIONS = 64;

// Connections and messages.
// Bytes read from one connection's socket at once, and the size of its receive buffer. A client
// that pipelines its events gets a few dozen of them into one service pass, and so into one
// commit: at 4096 (three or four events a read) ingest ran at 2,500 events/s, at 32 KiB at
// 4,800. The buffer is touched only as far as reads fill it, so an idle connection stays at
// about 5 KiB.
constexpr size_t RX_BUFFER_SIZE = 32 * 1024;
constexpr size_t MAX_MESSAGE_SIZE = 128 * 1024;  // a client message, joined from its pieces
// Bytes of incomplete client messages held for all connections together. A message larger than
// a read is joined from its pieces for the moment it takes to arrive; without this bound 65,536
// clients that each stall inside a message could hold 8 GiB. 64 MiB is 512 messages at the size
// limit all arriving at once; past it the connection whose piece does not fit is closed.
constexpr size_t MAX_INCOMPLETE_TOTAL_BYTES = 64 * 1024 * 1024;
// Seconds from a message's first piece to its last before the connection is closed: a client
// that stalls inside a message would otherwise hold its pieces and its receive buffer for ever.
// 30 s is a 128 KiB message at 4.4 KiB/s, slower than any client that means to finish it.
constexpr int INCOMPLETE_MESSAGE_TIMEOUT_SECONDS = 30;
// libwebsockets' service buffer, shared by the connections, which every read passes through.
constexpr unsigned int SOCKET_READ_BYTES = 64 * 1024;
static_assert(SOCKET_READ_BYTES >= RX_BUFFER_SIZE, "a read fits the service buffer");
// Bytes queued for one connection before it is closed. Stored answers stream (below), so what
// piles up past a page is live traffic to a client that does not read; 16 MiB lets a reader
// ride out a burst, while a client that never reads cannot grow the relay's memory past it.
constexpr size_t MAX_OUTBOUND_QUEUE_BYTES = 16 * 1024 * 1024;
// Bytes queued for all connections together. Without it a thousand stalled clients could each
// hold 16 MiB; past it the connection whose client has made no write progress for longest is
// closed (not the largest queue: a reader with a big backlog that moves outlasts a client that
// only holds a paused stored answer). 256 MiB is sixteen stalled clients at their cap, far above
// what readers hold (a page each, below).
constexpr size_t MAX_OUTBOUND_TOTAL_BYTES = 256 * 1024 * 1024;
// A stored answer is produced in pages as its connection's queue drains: a page is added when
// fewer than the low-water bytes wait, and rows are added until the high-water bytes wait. An
// answer of any size then holds about one page of memory, and the statement of a page never
// stays open across callbacks (it would hold a snapshot and block checkpoints).
// Messages framed together into one socket write: a 500-event answer is a few writes, not 500.
constexpr size_t WRITE_BATCH_BYTES = 64 * 1024;
constexpr size_t STREAM_LOW_WATER_BYTES = 256 * 1024;
constexpr size_t STREAM_HIGH_WATER_BYTES = 512 * 1024;
constexpr size_t CLIENT_IP_SIZE = 64;  // 63 characters and the NUL
constexpr int HANDSHAKE_HEADER_BYTES = 4096;
// Handshakes whose headers are read at once. With a fixed pool of 16, sixteen sockets from one
// host sending their headers a byte a second kept every other client out; so the pool is as
// large as the connection limit (set at start-up), and a handshake holds its 4 KiB of header
// space only while it lasts. This cap is libwebsockets' own (an unsigned short).
constexpr unsigned int MAX_HANDSHAKE_POOL_SIZE = 65535;
constexpr int NETWORK_TIMEOUT_SECONDS = 10;
// Open files. The soft limit is raised towards the hard one at start-up, up to this many: past
// it libwebsockets' per-descriptor tables only grow.
constexpr unsigned long MAX_OPEN_FILES = 65536;
// Descriptors kept out of libwebsockets' reach: standard streams, the database with its WAL and
// shared-memory files, SQLite's temporary files, the listening sockets, the event pipe and a
// margin. Connections use the rest, so accept never fails for want of a descriptor.
constexpr unsigned int RESERVED_FILE_DESCRIPTORS = 64;
constexpr int SERVICE_WAIT_MS = 1000;
// At shutdown each connection gets its queued messages and then a close frame saying the relay
// is going away, so that clients reconnect at once; a client that does not read holds the
// shutdown for at most this long.
constexpr int SHUTDOWN_DRAIN_MS = 2000;

// Verification threads (verify_pool.h) and the order of each connection's messages.
// Workers accepted on the command line, and the most it starts by default: with eight the
// service thread's own share of an event (SQLite, the sockets) limits ingest, not the checks.
constexpr int MAX_VERIFY_THREADS = 64;
constexpr int MAX_VERIFY_THREADS_DEFAULT = 8;
// Events in the pool at once, queued or being checked, for all connections. Past it an event is
// checked on the service thread, which reads nothing else meanwhile, so a flood slows its own
// reading instead of growing a queue; 4096 keeps eight workers busy for about 25 ms.
constexpr int MAX_VERIFY_QUEUE_JOBS = 4096;
// A connection's messages waiting behind an EVENT being verified (every message after it waits,
// to be handled in arrival order). At either bound the connection is no longer read until half
// of them have been handled. 128 lets a client keep 64 events in flight, as common publishing
// clients and the relay bench do, with room for its REQs; 1 MiB is eight messages at the size
// limit.
constexpr size_t MAX_PENDING_MESSAGES_PER_CONNECTION = 128;
constexpr size_t MAX_PENDING_BYTES_PER_CONNECTION = 1024 * 1024;
// Bytes of such messages for all connections together: without it 65,536 connections could
// each hold 1 MiB. Past it a connection that adds one is no longer read until its own have
// been handled. Their parsed trees add one to four times their text (cJSON takes some 80 bytes a
// value, so small events cost the most).
constexpr size_t MAX_PENDING_TOTAL_BYTES = 64 * 1024 * 1024;

// The limits in force. The relay starts with the values above; the configuration file
// (config.h) may set those named there within the ranges it checks, and at start-up a test
// program may lower some of them through the environment (websocket_server.cpp names the
// variables), never raise them. Arrays sized by the constants above stay that size, so the
// filters per REQ and the subscription id length may only be lowered.
struct lowerable_limits_t {
    size_t outbound_total_bytes;
    size_t incomplete_total_bytes;
    int incomplete_timeout_seconds;
    size_t pending_messages_per_connection;
    size_t message_size;           // a client message, at most MAX_MESSAGE_SIZE
    size_t outbound_queue_bytes;   // one connection's queue
    int filters_per_subscription;  // at most MAX_FILTERS_PER_SUBSCRIPTION
    int subscription_id_length;    // characters, at most SUBSCRIPTION_ID_SIZE - 1
    int default_query_limit;       // at most max_query_limit
    int max_query_limit;           // at most MAX_QUERY_LIMIT
    unsigned int max_connections;  // 0: as many as the open-files limit allows
    size_t neg_max_records;        // records of one negentropy session, at most NEG_MAX_RECORDS
    size_t neg_max_total_records;  // records of all sessions, at most NEG_MAX_TOTAL_RECORDS
    int neg_idle_timeout_seconds;  // at most NEG_IDLE_TIMEOUT_SECONDS
};

// Rate limits (rate_limit.h).
// Buckets kept at once, for addresses and pubkeys together. A bucket costs some 150 bytes with
// its key and its place in the order, so 65,536 take about 10 MiB; a client must send from as
// many addresses to push another's half-empty bucket out (which then starts full again).
constexpr size_t MAX_RATE_LIMIT_BUCKETS = 65536;
// The window in which a bucket's refusals count towards closing the connection: a client
// refused more than a multiple of its burst within a minute is not slowing down.
constexpr int64_t RATE_REFUSAL_WINDOW_SECONDS = 60;
// Entries of an X-Forwarded-For header looked at, from its right end: each proxy of a chain
// adds one, and a longer list comes from the client, not from proxies.
constexpr int MAX_FORWARDED_HOPS = 16;

// Subscriptions.
constexpr size_t SUBSCRIPTION_ID_SIZE = 65;  // 64 characters (NIP-01) and the NUL
constexpr int MAX_FILTERS_PER_SUBSCRIPTION = 10;
constexpr int MAX_SUBSCRIPTIONS_PER_CLIENT = 20;
constexpr int MAX_TOTAL_SUBSCRIPTIONS = 5000;

// Stored-event query.
// The values of one filter, its lists together (ids, authors, kinds, tag values): a REQ with a
// filter past it is refused. A 128 KiB message holds at most about 1900 hex ids or keys.
constexpr int MAX_FILTER_VALUES = 2000;
// The work of one page of a stored answer, in SQLite virtual machine instructions: a page runs
// inside one callback, and the service thread serves nobody else meanwhile. SQLite runs 30 to 60
// million a second here, so a page holds the others for at most about 0.1 s. Common filters take
// far less (a page of 500 events by kind or by tag over 200,000 events: 8,500 and 18,000); a
// query that finds its rows only far down its index passes it and is ended with CLOSED.
constexpr uint64_t STORED_PAGE_WORK_BUDGET = 5'000'000;
constexpr int DEFAULT_QUERY_LIMIT = 500;
constexpr int MAX_QUERY_LIMIT = 5000;
// The text of one stored-event statement, with its NUL. Every list is bound, so the text grows
// only with the criteria a filter names, the rules that are on and restricted reads: all of them
// together (ids, authors, kinds, tags, times, a cursor, the ephemeral and expiration rules, 16
// restricted kinds and a reader) take about 1600 characters. At 1024, a filter naming every
// criterion overflowed once expiration was on, and its subscription got nothing.
constexpr size_t MAX_QUERY_TEXT_SIZE = 2048;

// Negentropy sessions (NIP-77, neg_session.h). A session holds the (created_at, id) of every
// stored event its filter matches, 40 bytes each, for as long as its client reconciles.
// 200,000 records (8 MB) is a relay's whole year of a busy kind, and loading them stays within
// the stored query's work budget for the common filters; past it the client is told the maximum
// and narrows its filter (by since/until), as it pages a REQ.
constexpr size_t NEG_MAX_RECORDS = 200'000;
// Records held by all sessions together: without it 65,536 connections could each hold 20
// sessions of 8 MB. 4,000,000 records (160 MB) is twenty sessions at the cap; past it a NEG-OPEN
// is refused until sessions end.
constexpr size_t NEG_MAX_TOTAL_RECORDS = 4'000'000;
// Seconds a session may wait for its client's next NEG-MSG before it is closed with NEG-ERR:
// a client that walks away would otherwise hold its records until it disconnects. A client
// answers within a round trip; 60 s allows for one that fetches events between its messages.
constexpr int NEG_IDLE_TIMEOUT_SECONDS = 60;
// Bytes of a relay NEG-MSG beside its hex: the brackets, the type, the quoted subscription id
// (64 characters, each at most a 6-character JSON escape) and the separators. Each message's
// binary frame is kept to (message size limit - this) / 2 bytes, so that a NEG-MSG is never
// longer than the messages the relay itself accepts.
constexpr size_t NEG_MESSAGE_OVERHEAD_BYTES = 512;

inline lowerable_limits_t g_limits = {MAX_OUTBOUND_TOTAL_BYTES,
                                      MAX_INCOMPLETE_TOTAL_BYTES,
                                      INCOMPLETE_MESSAGE_TIMEOUT_SECONDS,
                                      MAX_PENDING_MESSAGES_PER_CONNECTION,
                                      MAX_MESSAGE_SIZE,
                                      MAX_OUTBOUND_QUEUE_BYTES,
                                      MAX_FILTERS_PER_SUBSCRIPTION,
                                      static_cast<int>(SUBSCRIPTION_ID_SIZE - 1),
                                      DEFAULT_QUERY_LIMIT,
                                      MAX_QUERY_LIMIT,
                                      0,
                                      NEG_MAX_RECORDS,
                                      NEG_MAX_TOTAL_RECORDS,
                                      NEG_IDLE_TIMEOUT_SECONDS};

// Retention (retention.h). Rows one pruning batch deletes (or, for audit rows kept for open
// subscriptions and kinds without old events, reads): a batch runs on the service thread
// between passes and serves nobody meanwhile, so it is cut to about what one pass of a busy
// client's events takes. 1000 audit rows took 1 to 2 ms here; an event costs several times
// more (its tag rows and five index entries, most on pages of their own): 1000 held the thread
// 20 ms and more, so that another client's OK p99 rose from 1.0-1.5 ms to 6.6-8.7 ms while a
// million rows were pruned; at 100 it is 3.9-4.0 ms, the p50 unchanged (bench/bench_retention).
constexpr int RETENTION_BATCH_ROWS = 1000;
constexpr int RETENTION_EVENT_BATCH_ROWS = 100;
// While a backlog remains, one batch at most this often, so that clients' passes come first: a
// batch of a few milliseconds in fifty holds a client's answer by at most that batch, and a
// million rows (mostly audit rows) go in under two minutes.
constexpr int RETENTION_BATCH_SPACING_MS = 50;
// Once a pruning has caught up it looks again this often (expired events: hourly). An age is
// met to within this much.
constexpr int RETENTION_CHECK_INTERVAL_SECONDS = 60;

// Log line buffers.
constexpr size_t LOG_LINE_SIZE = 256;
constexpr size_t LOG_SQL_LINE_SIZE = 1280;
constexpr size_t LOG_COUNT_LINE_SIZE = 128;
