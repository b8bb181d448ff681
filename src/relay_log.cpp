// The console log. Colour codes are written whether or not standard output is a terminal, and
// every line is flushed at once so that a reader of a pipe sees it immediately. Formatted lines
// are escaped, so that a value a client chose cannot end a line or colour the console.
#include "relay_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "relay_limits.h"

namespace {

// The escape of one byte (or of the C1 control starting at p), or null when it passes as it
// is. *used is how many bytes of text the escape stands for.
const char* escape_of(const unsigned char* p, char* scratch, size_t scratch_size, size_t* used) {
    *used = 1;
    const unsigned char c = p[0];
    if (c == '\\') return "\\\\";
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c == '\t') return "\\t";
    if (c < 0x20 || c == 0x7f) {
        std::snprintf(scratch, scratch_size, "\\u%04x", c);
        return scratch;
    }
    if (c == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f) {
        *used = 2;
        std::snprintf(scratch, scratch_size, "\\u%04x", p[1]);
        return scratch;
    }
    return nullptr;
}

bool g_lines_held = false;
log_level_t g_least_level = LOG_LEVEL_INFO;

void write_line(const char* tag, const char* message) {
    std::printf("%s %s\n", tag, message != nullptr ? message : "");
    if (!g_lines_held) std::fflush(stdout);
}

}  // namespace

void log_hold_lines(bool hold) {
    g_lines_held = hold;
    if (!hold) std::fflush(stdout);
}

void log_set_least_level(log_level_t level) { g_least_level = level; }

void log_info(const char* message) {
    if (g_least_level <= LOG_LEVEL_INFO) write_line("\033[34m[INFO]\033[0m", message);
}
void log_success(const char* message) {
    if (g_least_level <= LOG_LEVEL_SUCCESS) write_line("\033[32m[SUCCESS]\033[0m", message);
}
void log_warning(const char* message) {
    if (g_least_level <= LOG_LEVEL_WARNING) write_line("\033[33m[WARNING]\033[0m", message);
}
void log_error(const char* message) { write_line("\033[31m[ERROR]\033[0m", message); }

size_t escape_log_text(const char* text, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    size_t length = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    while (*p != '\0') {
        char scratch[8];
        size_t used = 1;
        const char* escape = escape_of(p, scratch, sizeof scratch, &used);
        const size_t size = escape != nullptr ? std::strlen(escape) : 1;
        if (size >= capacity - length) break;
        if (escape != nullptr) {
            std::memcpy(out + length, escape, size);
        } else {
            out[length] = static_cast<char>(*p);
        }
        length += size;
        p += used;
    }
    out[length] = '\0';
    return length;
}

void log_formatted(void (*log_fn)(const char*), size_t buffer_size, const char* format, ...) {
    char buffer[LOG_SQL_LINE_SIZE];
    if (buffer_size > sizeof buffer) buffer_size = sizeof buffer;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, buffer_size, format, args);
    va_end(args);
    char escaped[LOG_ESCAPE_GROWTH * LOG_SQL_LINE_SIZE];
    escape_log_text(buffer, escaped, sizeof escaped);
    log_fn(escaped);
}
