// `ostrel sync`: reconciles the local database with another relay over NIP-77 (negentropy),
// then downloads what this side lacks and uploads what the other side lacks.
#pragma once

// Exit statuses of `ostrel sync`.
constexpr int SYNC_EXIT_DONE = 0;        // reconciled; every transfer asked for was answered
constexpr int SYNC_EXIT_USAGE = 1;       // a bad option, or the local database cannot be used
constexpr int SYNC_EXIT_REMOTE = 2;      // no connection, a refusal (NEG-ERR), a bad message,
                                         // no answer in time, or the connection lost
constexpr int SYNC_EXIT_INCOMPLETE = 3;  // reconciled, but some needed events never came or
                                         // could not be stored

// Runs `ostrel sync URL [--filter JSON] [--direction down|up|both] [--db PATH] [--config PATH]
// [--local URL] [--timeout SECONDS]` with argv[0] being "sync". Fetched events are stored in the
// file (--db, else the configuration's) or, with --local, handed to the relay at that URL. Progress
// goes to standard error when it is a terminal; one summary line goes to standard output at the end
// (the relay code's own log lines go to standard error). Returns one of the exit statuses above.
int run_sync(int argc, char** argv);
