// `ostrel backup`: a consistent copy of the database, taken while the relay runs.
#pragma once

// Runs `ostrel backup [--db PATH] DEST` with argv[0] being "backup". Copies the database with
// SQLite's backup API in steps of a few pages with a short pause between them, all from one
// read snapshot, so the copy holds exactly what was committed when it began and the relay's
// commits go on meanwhile. The copy is written beside DEST and renamed to it when complete; an
// existing DEST is left alone. Returns the exit status: 0 with one line on standard output, or
// 1 with one line on standard error.
int run_backup(int argc, char** argv);
