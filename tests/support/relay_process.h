// Starts the real ostrel binary in a temporary directory holding db/ (made from db/schema.sql)
// on a free loopback port, and stops it by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "free_port.h"  // find_free_port, which start() uses

struct relay_process {
    pid_t pid = -1;
    int port = 0;
    std::string dir;                   // working directory; db/ostrel.db lives below it
    std::string out_path;              // standard output
    std::string err_path;              // standard error
    std::vector<std::string> options;  // given after "-p <port>" by start() without extra_args

    relay_process() = default;
    relay_process(const relay_process&) = delete;
    relay_process& operator=(const relay_process&) = delete;
    ~relay_process();

    // Makes the directory (with db/ and the schema unless with_db is false) without starting.
    bool prepare(bool with_db = true);
    // Starts the relay and waits for its listening line. extra_args replace "-p <port>" when set.
    bool start(const std::vector<std::string>& extra_args = {});
    // Sends sig and waits for the exit; returns the exit status (or 128+signal).
    int stop(int sig = 2);
    bool running() const { return pid > 0; }

    std::string db_path() const { return dir + "/db/ostrel.db"; }
    std::string output() const;  // standard output so far
    std::string errors() const;  // standard error so far
    // Waits until standard output holds text (at least count times).
    bool wait_for_output(const std::string& text, int timeout_ms = 5000, size_t count = 1) const;
};

// Counts the occurrences of needle in haystack.
size_t count_occurrences(const std::string& haystack, const std::string& needle);

// Runs the built ostrel with args in dir and waits for it; output is its standard output.
int run_relay_to_exit(const std::string& dir, const std::vector<std::string>& args,
                      std::string* output, std::string* errors = nullptr);

// Makes a fresh temporary directory and returns its path.
std::string make_temp_dir();
// Runs db/schema.sql on the database file at path.
bool apply_schema(const std::string& db_path);
