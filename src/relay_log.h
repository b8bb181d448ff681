// The console log: four levels, one coloured line each on standard output, flushed at once.
#pragma once

#include <cstddef>

void log_info(const char* message);
void log_success(const char* message);
void log_warning(const char* message);
void log_error(const char* message);

// Formats a line with snprintf into a buffer of buffer_size bytes (at most LOG_SQL_LINE_SIZE),
// cutting a longer text, and writes it with log_fn.
void log_formatted(void (*log_fn)(const char*), size_t buffer_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
