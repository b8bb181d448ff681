// Starts the relay of a relay_process in ways that relay_process::start does not offer: under a
// wrapper such as valgrind, from another binary, or with a lower open-files limit.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

#include "relay_process.h"

struct relay_launch_t {
    std::string binary;                // empty: the ostrel under test
    std::vector<std::string> wrapper;  // argv put before the binary, e.g. {"valgrind", ...}
    rlim_t open_files_soft = 0;        // 0: inherited
    rlim_t open_files_hard = 0;
    int startup_timeout_ms = 10000;
};

// Prepares relay's directory when needed, picks a free port and starts the relay with launch,
// waiting for its listening line. relay then stops and cleans up as usual.
bool launch_relay(relay_process& relay, const relay_launch_t& launch);
