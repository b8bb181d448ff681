// The real relay for the benchmarks that drive the `ostrel` binary: a working directory with a
// fresh or copied database, the relay started in it on a loopback port and stopped by its pid,
// its CPU time and memory read from /proc, the data sets kept under build/bench-data/, the
// windowed publisher, and the percentiles the figures are given in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "bench_events.h"
#include "ws_client.h"

namespace bench {

// Where a relay's log goes. FILE: relay.out in its directory, readable after it ended. PIPE: a
// pipe that a thread drains, as a terminal would take it; a log file on the database's file
// system would be flushed by every sync of the database, which the ingest figures count.
enum class relay_log_t { FILE, PIPE };

// One relay process: its directory and log from relay_in, the rest from start_relay.
struct bench_relay_t {
    std::string dir;  // the working directory, with db/ostrel.db (and any ostrel.toml) inside
    relay_log_t log = relay_log_t::FILE;
    int port = 0;
    pid_t pid = -1;     // -1: not running
    std::thread drain;  // PIPE: reads the log past the listening line
};

// Events in flight per connection for publish_all.
constexpr size_t PUBLISH_WINDOW = 32;

// A new directory /tmp/ostrel-bench-<name>-XXXXXX with db/ostrel.db made from db/schema.sql;
// aborts when it cannot be made.
std::string make_relay_dir(const char* name);

// A new directory like make_relay_dir's holding a copy of db_file as db/ostrel.db, synced to
// disk: the relay's first commit syncs a new WAL, and would otherwise wait for the file system
// to write the copy out. Aborts when it cannot be made.
std::string copy_relay_dir(const char* name, const std::string& db_file);

void remove_dir(const std::string& dir);

// A relay not started yet, to run in dir with its log sent to log.
bench_relay_t relay_in(const std::string& dir, relay_log_t log = relay_log_t::FILE);

// Starts the relay in relay->dir on port with args after `-p <port>`, and waits for its
// listening line. False when it did not get there (the log so far is printed and the process
// killed and reaped; relay->pid stays -1).
bool start_relay(bench_relay_t* relay, int port, const std::vector<std::string>& args = {});

// Stops a started relay with SIGINT and reaps it, saying so on stderr when it did not exit
// with status 0; joins the drain thread. The directory stays.
void stop_relay(bench_relay_t* relay);

// The CPU time, user and system, that process pid has used so far in seconds; with main_thread,
// that of its main thread alone (the relay's service thread). 0 when /proc cannot be read.
double cpu_seconds(pid_t pid, bool main_thread = false);

// A line of /proc/<pid>/status in KiB, key with its colon ("VmHWM:" the peak resident memory,
// "VmRSS:" now); -1 when it is not there.
long status_kib(pid_t pid, const char* key);

std::string read_file(const std::string& path);

// OSTREL_SOURCE_DIR/build/bench-data/<name>, where data sets are kept between runs.
std::string data_set_path(const std::string& name);

// The data set at path, written first when missing: db/schema.sql, then seed_sql, into a
// temporary name that is renamed once whole, so that an interrupted load is never taken for a
// data set. what names the rows in the line that says it is being written. False on failure.
bool ensure_data_set(const std::string& path, const std::string& seed_sql, const std::string& what);

// Sends the events with at most PUBLISH_WINDOW unanswered; the number of OK true answers. A
// relay that stops answering for 10 s ends the run instead of hanging it.
size_t publish_all(ws_client_t& client, const std::vector<bench_event_t>& events);

// The value at fraction p of the sorted values (0 for none).
double percentile(std::vector<double> values, double p);

// The middle value, the upper one of an even count (0 for none).
double median(std::vector<double> values);

}  // namespace bench
