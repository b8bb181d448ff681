// One database transaction per service pass. Every write of a pass (event inserts, audit rows)
// goes into the transaction that its first write begins; the service loop commits it when
// lws_service returns. Messages queued while it is open are held in their connection's queue
// until it has committed, so nothing leaves before the commit it depends on; when the commit
// fails the held OKs of its events turn into refusals and its live deliveries are dropped.
#pragma once

#include <cstdint>

#include "metrics.h"
#include "store/wal_sync.h"

struct per_session_data;

enum pass_write_t {
    PASS_WRITE_AUDIT = 0,  // committed before the message that implies it leaves; not synced
    PASS_WRITE_EVENT = 1,  // synced to disk before its OK leaves
};

// Marks the start and the end of one lws_service pass. Outside a pass every write commits on its
// own (autocommit), as unit tests and tools that call the relay's functions directly expect.
// service_pass_end commits what the pass wrote and releases the messages held for it.
void service_pass_begin(void);
void service_pass_end(void);

// Called before each write: begins the pass's transaction when none is open. Outside a pass,
// or when BEGIN fails, the write goes on in autocommit.
void pass_write_begin(pass_write_t kind);
// Called after a write of this kind failed: SQLite rolls a transaction back by itself on some
// errors (a full disk, an I/O error), taking the pass's earlier writes with it; their messages
// are settled as failed then. A failed audit write that takes events with it says so in one
// ERROR line; a failed event insert has said why already.
void pass_write_failed(pass_write_t kind);
// Called after every statement run during a pass, reads too (a page of a stored answer, the
// bound of one): a read that meets an I/O error or runs out of memory can make SQLite roll the
// whole transaction back by itself as well. When the pass's transaction is gone, settles it as
// failed (its events' OKs become refusals, its deliveries are dropped, the subscriptions forget
// its rows), with one ERROR line giving SQLite's reason when it held an event, and returns
// true; the next write begins a new transaction. False when nothing was lost.
bool pass_check_rolled_back(void);
// Rolls back the open transaction, the pass's or a write's own, after a write that cannot be
// undone alone (a tag row of an event already inserted): its writes are gone and their messages
// are settled as failed.
void pass_roll_back(void);
// Commits now when the open transaction holds an event, so that a stored query never lists an
// event whose commit could still fail. 0 when nothing is left open that holds an event.
int pass_commit_events(void);

// Counts what depends on transaction txn (a mark: a stored event, the duplicate of an event it
// inserted, a delivery queued under it) once txn has committed: at once when it has or when
// txn is 0 (autocommit, or nothing to wait for), at the commit while it is open; never when it
// failed.
void pass_count_on_commit(uint64_t txn, committed_count_t kind);

// Sizes a pass's transactions to a page cache of cache_kib KiB: one that has changed a row for
// every four pages of the cache is committed before the next event's write (a stored event
// changes about five rows and dirties about ten pages). The default fits the default cache.
void pass_fit_transactions_to_cache(int cache_kib);

// Called before a write outside a pass whose loss at a power cut does no harm (a pruning
// batch): its commit is not synced. The next event's write makes commits synced again.
void pass_prefer_unsynced(void);

// The open transaction's number, or 0 when none is open: what a write of now depends on.
uint64_t pass_message_mark(void);
// The mark for a message queued now: the open transaction's number; with none open, the newest
// transaction whose messages are not yet released, since a message may tell of its events; 0
// when there is nothing to wait for.
uint64_t pass_hold_mark(void);
// True when transaction txn (a mark) ended in a rollback: its writes are gone. Asked right after
// the writes that may fail, so the most recent failure is all it keeps.
bool pass_transaction_failed(uint64_t txn);
// True while a message with this mark must wait: its transaction is still open, or waits for a
// sync (its own or an earlier one's).
bool pass_message_held(uint64_t mark);
// Records that the connection holds messages marked up to mark; their release asks for a
// writeable callback, and a failed transaction's settles them. A closing connection is
// forgotten.
void pass_hold_connection(per_session_data* pss, uint64_t mark);
void pass_forget_connection(per_session_data* pss);

// Hands the syncs of event commits to the sync thread (wal_sync.h; sync null for fdatasync):
// from now on those commits do not wait for the disk, and their messages wait for the thread's
// sync instead. wake runs on that thread after each sync; the service thread then calls
// service_pass_take_syncs. 0 when started; -1 when it cannot start, and commits sync themselves.
int service_pass_start_syncing(void (*wake)(void), wal_sync_fn sync = nullptr);
// Releases the messages of the transactions whose syncs have finished (a failed sync settles its
// transactions' messages as failed, with one ERROR line).
void service_pass_take_syncs(void);
// Waits for the syncs asked for, releases their messages and stops the thread; event commits
// sync themselves again.
void service_pass_stop_syncing(void);
