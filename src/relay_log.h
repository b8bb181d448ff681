// The console log: four levels, one coloured line each on standard output. A line is flushed
// at once, except while lines are held (a service pass): then they go out together when the
// hold ends.
#pragma once

#include <cstddef>

// Holds the lines written from now on in standard output's buffer, or, with false, flushes them
// and writes each line at once again. A busy pass logs four lines per event; flushed one by one
// they cost a write each, and a reader of a pipe a wake-up each (ingest over eight connections
// ran at 5,300 events/s, with the lines of a pass written together at 8,900).
void log_hold_lines(bool hold);

// The least level written: lines below it are left out (every level is written by default).
enum log_level_t { LOG_LEVEL_INFO, LOG_LEVEL_SUCCESS, LOG_LEVEL_WARNING, LOG_LEVEL_ERROR };
void log_set_least_level(log_level_t level);

void log_info(const char* message);
void log_success(const char* message);
void log_warning(const char* message);
void log_error(const char* message);

// Formats a line with snprintf into a buffer of buffer_size bytes (at most LOG_SQL_LINE_SIZE),
// cutting a longer text, escapes it with escape_log_text and writes it with log_fn. Format
// strings hold no control characters, so what gets escaped is the values: clients choose many
// of them (subscription ids above all) and must not be able to write lines or colours of
// their own.
void log_formatted(void (*log_fn)(const char*), size_t buffer_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The worst growth of escape_log_text: one byte becomes at most six ("\u001b").
constexpr size_t LOG_ESCAPE_GROWTH = 6;

// Writes text into out (capacity bytes, NUL included) with every byte that a terminal could act
// on escaped: "\n", "\r", "\t", other C0 controls and DEL as "\u00XX", the C1 controls
// U+0080-U+009F (UTF-8 C2 80 - C2 9F) as "\u0080"-"\u009f", and the backslash itself as "\\",
// so that escaped text reads back unambiguously. Other bytes pass unchanged. An escape that no
// longer fits is left out whole, with all that follows. Returns the length written; a capacity
// of LOG_ESCAPE_GROWTH * strlen(text) + 1 always holds the whole text. Null text writes "".
size_t escape_log_text(const char* text, char* out, size_t capacity);
