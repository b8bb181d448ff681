// `ostrel export`: the stored events as JSON Lines on standard output.
#pragma once

// Runs `ostrel export [--db PATH] [--since T] [--until T] [--kinds LIST]` with argv[0] being
// "export". Writes one event per line in compact NIP-01 form (id, pubkey, created_at, kind,
// tags, content, sig), oldest first (ties by id, descending), one row in memory at a time, from
// a read-only connection that a running relay does not notice. Returns the exit status: 0 when
// every selected event was written, 1 for a bad option, a database that cannot be read or a
// failed write, with one line on standard error.
int run_export(int argc, char** argv);
