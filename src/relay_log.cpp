// The console log. Colour codes are written whether or not standard output is a terminal, and
// every line is flushed at once so that a reader of a pipe sees it immediately.
#include "relay_log.h"

#include <cstdarg>
#include <cstdio>

#include "relay_limits.h"

namespace {

void write_line(const char* tag, const char* message) {
    std::printf("%s %s\n", tag, message != nullptr ? message : "");
    std::fflush(stdout);
}

}  // namespace

void log_info(const char* message) { write_line("\033[34m[INFO]\033[0m", message); }
void log_success(const char* message) { write_line("\033[32m[SUCCESS]\033[0m", message); }
void log_warning(const char* message) { write_line("\033[33m[WARNING]\033[0m", message); }
void log_error(const char* message) { write_line("\033[31m[ERROR]\033[0m", message); }

void log_formatted(void (*log_fn)(const char*), size_t buffer_size, const char* format, ...) {
    char buffer[LOG_SQL_LINE_SIZE];
    if (buffer_size > sizeof buffer) buffer_size = sizeof buffer;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, buffer_size, format, args);
    va_end(args);
    log_fn(buffer);
}
