// `ostrel import`: JSON Lines of events into the database, checked as the relay checks them.
#pragma once

// The exit statuses of `ostrel import`.
constexpr int IMPORT_EXIT_OK = 0;             // every line stored, a duplicate, or blank
constexpr int IMPORT_EXIT_FAILED = 1;         // bad option, unreadable input, config or database
constexpr int IMPORT_EXIT_INVALID_LINES = 2;  // finished, with at least one invalid line

// Runs `ostrel import [--config PATH] [--db PATH] FILE|-` with argv[0] being "import". Reads one
// event per line from FILE (standard input for "-"), checks each as the relay checks a published
// event (size, UTF-8 and JSON, NUL characters, required members, id and signature on the
// verification threads, then the event rules of the configuration in force) and stores it in
// transactions of a bounded size and duration, pausing between them, so that a relay running
// on the same file goes on storing meanwhile. Duplicates are skipped; blank lines are ignored.
// An invalid line is reported on standard error with its number and the relay's OK reason (the
// first IMPORT_REPORTED_LINES, then a count); progress goes to standard error too, and the
// summary (read, stored, duplicate, invalid) to standard output. Returns one of the exit
// statuses above. When storing fails the open batch is rolled back and the import stops: what
// was committed before stays, and a second run skips it as duplicates.
int run_import(int argc, char** argv);

// Invalid lines reported one by one; those after them are only counted.
constexpr int IMPORT_REPORTED_LINES = 20;
