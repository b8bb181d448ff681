// The run flag shared by the signal handler and the service loop.
#pragma once

#include <csignal>

// 1 from process start; cleared by the signal handler, read before every service call.
extern volatile sig_atomic_t g_server_running;
