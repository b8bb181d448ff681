// `ostrel import`: lines are read in batches; each batch's events are verified on the
// verification threads while the batch before it is stored, in file order, through the relay's
// own ingestion (store_event), one short transaction per batch at most, with a pause after each
// commit in which a relay waiting for the write lock takes it.
#include "tools/tool_import.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "events/event_members.h"
#include "events/event_refusal.h"
#include "events/event_rules.h"
#include "events/raw_event_id.h"
#include "events/utf8.h"
#include "events/verify_pool.h"
#include "handles.h"
#include "net/replies.h"
#include "nostr_common.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "store/database.h"
#include "store/event_ingest.h"
#include "store/service_pass.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A batch is verified while the one before it is stored: two in flight stay well within the
// pool's queue (MAX_VERIFY_QUEUE_JOBS).
constexpr size_t BATCH_LINES = 1000;
static_assert(2 * BATCH_LINES <= MAX_VERIFY_QUEUE_JOBS);
// One transaction holds at most a batch and at most this long: a relay's write waits no longer
// for the lock than that and the commit (DATABASE_BUSY_TIMEOUT_MS is far above it).
constexpr auto TRANSACTION_LIMIT = std::chrono::milliseconds(20);
// The import waits longer for the relay's lock than the relay for its: a relay's pass may hold
// it for a while under load, and an import that gave up would stop half-way.
constexpr int IMPORT_BUSY_TIMEOUT_MS = 5000;
// After each commit, long enough for a relay polling the lock every millisecond to take it.
constexpr useconds_t PAUSE_AFTER_COMMIT_US = 3000;
// Progress: a terminal's bar is redrawn this often, a log file gets a line this often.
constexpr auto BAR_INTERVAL = std::chrono::milliseconds(200);
constexpr auto LINE_INTERVAL = std::chrono::seconds(5);
// The bytes that ["EVENT", and ] add to a line: the smallest message carrying its event.
constexpr size_t EVENT_MESSAGE_WRAPPING = 10;
constexpr std::string_view NUL_ESCAPE = "\\u0000";
constexpr const char* REASON_NOT_AN_OBJECT = "invalid: line is not a JSON object";
constexpr const char* USAGE = "usage: ostrel import [--config PATH] [--db PATH] FILE|-";

constexpr const char* BEGIN_SQL = "BEGIN IMMEDIATE";
constexpr const char* COMMIT_SQL = "COMMIT";
constexpr const char* ROLLBACK_SQL = "ROLLBACK";
constexpr const char* EVENTS_TABLE_SQL =
    "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'events'";

struct import_options_t {
    const char* config_path = nullptr;  // null: DEFAULT_CONFIG_FILE if present
    const char* db_path = nullptr;      // null: the configuration's
    const char* input = nullptr;        // a path, or "-"
};

// One line of the input. event is null when the line was refused before verification;
// reason is then its refusal. job is in the pool from submission until its batch completes.
struct line_record_t {
    uint64_t number;
    json_ptr event;
    const char* reason;
    verify_job_t job;
};

struct batch_t {
    std::vector<line_record_t> lines;  // reserved to BATCH_LINES: jobs never move
    size_t pending;                    // jobs in the pool
};

struct import_counts_t {
    uint64_t read, stored, duplicate, invalid, live_only;
};

// Reads lines of at most max_length bytes without holding more: a longer line is consumed and
// marked too_long.
struct line_reader_t {
    FILE* file;
    std::string line;
    bool too_long;
    uint64_t number;
    uint64_t bytes;  // consumed so far
};

struct progress_t {
    bool terminal;
    uint64_t total_bytes;  // 0 when unknown (a pipe)
    clock_type::time_point started, last_shown;
    bool bar_drawn;
};

// The pool's wake-ups for the import's thread.
std::mutex g_wake_lock;
std::condition_variable g_wake;
bool g_woken = false;  // guarded by g_wake_lock

void wake_import_thread() {
    {
        std::lock_guard<std::mutex> hold(g_wake_lock);
        g_woken = true;
    }
    g_wake.notify_one();
}

void say(const char* text) { std::fprintf(stderr, "ostrel import: %s\n", text); }

// 0 with *options set, or IMPORT_EXIT_FAILED after a line on standard error.
int parse_import_options(int argc, char** argv, import_options_t* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool config = std::strcmp(arg, "--config") == 0;
        if (config || std::strcmp(arg, "--db") == 0) {
            if (i + 1 >= argc) {
                say("option requires a value");
                return IMPORT_EXIT_FAILED;
            }
            (config ? options->config_path : options->db_path) = argv[++i];
        } else if (options->input == nullptr && (arg[0] != '-' || std::strcmp(arg, "-") == 0)) {
            options->input = arg;
        } else {
            std::fprintf(stderr, "ostrel import: unknown argument (%s)\n", USAGE);
            return IMPORT_EXIT_FAILED;
        }
    }
    if (options->input != nullptr) return 0;
    std::fprintf(stderr, "ostrel import: no input named (%s)\n", USAGE);
    return IMPORT_EXIT_FAILED;
}

// The next line into reader->line, without its "\n" (nor a "\r" before it). False at the end of
// the input or on a read error (ferror tells which).
bool read_line(line_reader_t* reader, size_t max_length) {
    reader->line.clear();
    reader->too_long = false;
    int c = getc_unlocked(reader->file);
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        if (reader->line.size() < max_length) {
            reader->line.push_back(static_cast<char>(c));
        } else {
            reader->too_long = true;
        }
        reader->bytes += 1;
        c = getc_unlocked(reader->file);
    }
    if (c == '\n') reader->bytes += 1;
    if (!reader->too_long && !reader->line.empty() && reader->line.back() == '\r')
        reader->line.pop_back();
    reader->number += 1;
    return true;
}

bool is_blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// True when the event holds an escaped NUL in some string, which the parser would cut.
bool holds_nul(const std::string& line) {
    if (line.find(NUL_ESCAPE) == std::string::npos) return false;
    raw_event_scan_t scan{};
    raw_event_scan_feed(&scan, "[\"EVENT\",", 9);
    raw_event_scan_feed(&scan, line.data(), line.size());
    return raw_event_scan_has_nul(&scan);
}

// The checks that come before verification, in the relay's order: the message's size, UTF-8
// and JSON, NUL characters; then the line must be an object. Fills record's event or reason.
void parse_line(const line_reader_t& reader, line_record_t* record) {
    record->number = reader.number;
    record->reason = nullptr;
    const std::string& line = reader.line;
    if (reader.too_long || line.size() + EVENT_MESSAGE_WRAPPING > g_limits.message_size) {
        record->reason = event_too_large_reason();
        return;
    }
    if (!is_valid_utf8(line.data(), line.size())) {
        record->reason = REASON_EVENT_NOT_JSON;
        return;
    }
    record->event.reset(cJSON_ParseWithLength(line.data(), line.size()));
    if (!record->event) {
        record->reason = REASON_EVENT_NOT_JSON;
    } else if (!cJSON_IsObject(record->event.get())) {
        record->reason = REASON_NOT_AN_OBJECT;
    } else if (holds_nul(line)) {
        record->reason = REASON_EVENT_NUL;
    }
    if (record->reason != nullptr) record->event.reset();
}

// Hands the record's event to the verification threads, or checks it here when they are full
// or there are none.
void submit_line(batch_t* batch, line_record_t* record) {
    if (!record->event) return;
    record->job = {nullptr, record->event.get(), {nullptr, false, false}, batch};
    if (verify_pool_submit(&record->job)) {
        batch->pending += 1;
        return;
    }
    record->job.check = check_event_for_ingest(record->event.get());
}

// Reads up to BATCH_LINES non-blank lines into batch and submits them. False when the input
// ended with a read error (the lines before it are in the batch).
bool read_batch(line_reader_t* reader, batch_t* batch) {
    batch->lines.clear();
    batch->pending = 0;
    while (batch->lines.size() < BATCH_LINES && read_line(reader, g_limits.message_size)) {
        if (!reader->too_long && is_blank(reader->line)) continue;
        batch->lines.emplace_back();
        parse_line(*reader, &batch->lines.back());
        submit_line(batch, &batch->lines.back());
    }
    return std::ferror(reader->file) == 0;
}

// Takes the verdicts the pool has finished, counting them off their batches.
void collect_completed() {
    for (verify_job_t* job = verify_pool_take_completed(); job != nullptr;) {
        verify_job_t* next = job->next;
        static_cast<batch_t*>(job->owner)->pending -= 1;
        job = next;
    }
}

void wait_for_batch(batch_t* batch) {
    for (;;) {
        collect_completed();
        if (batch->pending == 0) return;
        std::unique_lock<std::mutex> hold(g_wake_lock);
        g_wake.wait_for(hold, std::chrono::milliseconds(100), [] { return g_woken; });
        g_woken = false;
    }
}

// Clears a progress bar from the terminal's line, so that another line can be written.
void clear_bar(progress_t* progress) {
    if (!progress->bar_drawn) return;
    std::fputs("\r\033[K", stderr);
    progress->bar_drawn = false;
}

void report_invalid(progress_t* progress, const import_counts_t& counts, uint64_t number,
                    const char* reason) {
    if (counts.invalid > static_cast<uint64_t>(IMPORT_REPORTED_LINES)) return;
    clear_bar(progress);
    std::fprintf(stderr, "ostrel import: line %llu: %s\n", static_cast<unsigned long long>(number),
                 reason);
}

// The open transaction: when it began, its first line, and the events it stored, which count
// as stored only once it has committed.
struct writer_t {
    bool open;
    uint64_t first_line;
    uint64_t stored;
    clock_type::time_point began;
};

// Rolls the open transaction back (unless SQLite did already) and says what it took with it.
void roll_back_writes(writer_t* writer) {
    if (sqlite3_get_autocommit(g_db) == 0)
        sqlite3_exec(g_db, ROLLBACK_SQL, nullptr, nullptr, nullptr);
    writer->open = false;
    if (writer->stored == 0) return;
    std::fprintf(stderr,
                 "ostrel import: the %llu events stored from line %llu on are rolled back\n",
                 static_cast<unsigned long long>(writer->stored),
                 static_cast<unsigned long long>(writer->first_line));
}

// Commits the open transaction and pauses: 0, or -1 after a line on standard error (its events
// are then rolled back).
int commit_writes(writer_t* writer, import_counts_t* counts) {
    if (!writer->open) return 0;
    if (sqlite3_exec(g_db, COMMIT_SQL, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "ostrel import: cannot commit: %s\n", sqlite3_errmsg(g_db));
        roll_back_writes(writer);
        return -1;
    }
    writer->open = false;
    counts->stored += writer->stored;
    usleep(PAUSE_AFTER_COMMIT_US);
    return 0;
}

// Begins a transaction for the event of line when none is open: 0, or -1 after a line on
// standard error.
int begin_writes(writer_t* writer, uint64_t line) {
    if (writer->open) return 0;
    // Outside a transaction: makes the commits synced (SQLite refuses to change that inside
    // one, and ingestion would try at every event).
    pass_write_begin(PASS_WRITE_EVENT);
    if (sqlite3_exec(g_db, BEGIN_SQL, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "ostrel import: cannot begin a transaction: %s\n",
                     sqlite3_errmsg(g_db));
        return -1;
    }
    *writer = {true, line, 0, clock_type::now()};
    return 0;
}

// Stores one verified line through the relay's ingestion and counts it: 0, or -1 after a line
// on standard error when storing failed (the open transaction is then rolled back).
int store_line(line_record_t* record, writer_t* writer, progress_t* progress,
               import_counts_t* counts) {
    counts->read += 1;
    const char* reason = record->reason != nullptr ? record->reason : record->job.check.reason;
    ingest_result_t result = INGEST_REFUSED;
    if (reason == nullptr) reason = event_rule_refusal(find_event_members(record->event.get()));
    if (reason == nullptr) {
        if (begin_writes(writer, record->number) != 0) return -1;
        result = store_event(record->event.get(), &reason, nullptr, &record->job.check);
    }
    if (result == INGEST_REFUSED && std::strcmp(reason, OK_STORE_FAILED) == 0) {
        std::fprintf(stderr, "ostrel import: line %llu: cannot store the event: %s\n",
                     static_cast<unsigned long long>(record->number), sqlite3_errmsg(g_db));
        roll_back_writes(writer);
        return -1;
    }
    if (result == INGEST_REFUSED) {
        counts->invalid += 1;
        report_invalid(progress, *counts, record->number, reason);
    } else if (result == INGEST_STORED) {
        writer->stored += 1;
    } else if (result == INGEST_LIVE_ONLY) {
        counts->live_only += 1;
    } else {
        counts->duplicate += 1;
    }
    return 0;
}

// Stores a verified batch in file order, committing when a transaction reaches its bound and at
// the batch's end: 0, or -1 after a line on standard error.
int store_batch(batch_t* batch, writer_t* writer, progress_t* progress, import_counts_t* counts) {
    for (line_record_t& record : batch->lines) {
        if (store_line(&record, writer, progress, counts) != 0) return -1;
        if (writer->open && clock_type::now() - writer->began >= TRANSACTION_LIMIT &&
            commit_writes(writer, counts) != 0)
            return -1;
    }
    return commit_writes(writer, counts);
}

// "1:02:03" or "2:03" into out.
void format_duration(double seconds, char* out, size_t size) {
    const long long total = seconds < 0 ? 0 : static_cast<long long>(seconds + 0.5);
    if (total >= 3600) {
        std::snprintf(out, size, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(out, size, "%lld:%02lld", total / 60, total % 60);
    }
}

// A bar on the terminal (with a percentage and an ETA when the input's size is known), else a
// plain line every LINE_INTERVAL. At the end (final) a bar is cleared.
void show_progress(progress_t* progress, const line_reader_t& reader, const import_counts_t& counts,
                   bool final) {
    const clock_type::time_point now = clock_type::now();
    if (final) {
        clear_bar(progress);
        return;
    }
    if (now - progress->last_shown < (progress->terminal ? BAR_INTERVAL : LINE_INTERVAL)) return;
    progress->last_shown = now;
    const double seconds = std::chrono::duration<double>(now - progress->started).count();
    const double rate = seconds > 0 ? static_cast<double>(counts.read) / seconds : 0;
    const unsigned long long read = counts.read;
    if (!progress->terminal) {
        std::fprintf(stderr, "ostrel import: %llu lines read, %llu stored, %.0f events/s\n", read,
                     static_cast<unsigned long long>(counts.stored), rate);
        return;
    }
    if (progress->total_bytes == 0) {
        std::fprintf(stderr, "\r\033[K%llu events  %.0f events/s", read, rate);
    } else {
        const double done = static_cast<double>(reader.bytes) / progress->total_bytes;
        char bar[31], eta[32];
        const int filled = static_cast<int>(done * 30);
        for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '-';
        bar[30] = '\0';
        format_duration(done > 0 ? seconds * (1 - done) / done : 0, eta, sizeof eta);
        std::fprintf(stderr, "\r\033[K[%s] %3.0f%%  %llu events  %.0f events/s  ETA %s", bar,
                     done * 100, read, rate, eta);
    }
    progress->bar_drawn = true;
}

// Reads, verifies and stores the whole input: 0, or -1 after a line on standard error.
int import_lines(line_reader_t* reader, progress_t* progress, import_counts_t* counts) {
    batch_t batches[2];
    for (batch_t& batch : batches) batch.lines.reserve(BATCH_LINES);
    batch_t* current = &batches[0];
    batch_t* next = &batches[1];
    writer_t writer = {false, 0, 0, {}};
    bool readable = read_batch(reader, current);
    while (!current->lines.empty()) {
        next->lines.clear();
        next->pending = 0;
        if (readable) readable = read_batch(reader, next);
        wait_for_batch(current);
        if (store_batch(current, &writer, progress, counts) != 0) {
            wait_for_batch(next);  // the pool holds its jobs: they live in this frame
            return -1;
        }
        show_progress(progress, *reader, *counts, false);
        std::swap(current, next);
    }
    wait_for_batch(next);
    if (readable) return 0;
    clear_bar(progress);
    say("cannot read the input");
    return -1;
}

// The database at path, opened as the relay opens it, with its events table: 0, or -1 after a
// line on standard error. A missing file is not created.
int open_import_database(const char* path, int cache_kib) {
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "ostrel import: cannot open %s: no such database file\n", path);
        return -1;
    }
    if (init_database(path, cache_kib) != 0) {
        std::fprintf(stderr, "ostrel import: cannot open %s\n", path);
        return -1;
    }
    set_database_busy_timeout(IMPORT_BUSY_TIMEOUT_MS);
    sqlite3_stmt* prepared = nullptr;
    const int rc = sqlite3_prepare_v2(g_db, EVENTS_TABLE_SQL, -1, &prepared, nullptr);
    stmt_ptr stmt(prepared);
    if (rc != SQLITE_OK || sqlite3_step(stmt.get()) != SQLITE_ROW) {
        std::fprintf(
            stderr, "ostrel import: %s holds no events table (make it with db/schema.sql)\n", path);
        return -1;
    }
    return 0;
}

// The configuration file's values, --db over them, put in force as the relay does: 0, or -1
// when the file is faulty (its one ERROR line written).
int configure_import(const import_options_t& options, relay_config_t* config) {
    if (load_relay_config(options.config_path, config) != 0) return -1;
    if (options.db_path != nullptr) config->database_path = options.db_path;
    apply_relay_config(*config);
    // The relay's per-event lines would flood standard output; its errors still show.
    log_set_least_level(LOG_LEVEL_ERROR);
    return 0;
}

using file_ptr = std::unique_ptr<FILE, free_with<fclose>>;

// The input named by the command line: standard input for "-" (not closed), else the file.
FILE* open_input(const char* name, file_ptr* owned, uint64_t* size) {
    *size = 0;
    if (std::strcmp(name, "-") == 0) return stdin;
    owned->reset(std::fopen(name, "r"));
    if (!*owned) {
        std::fprintf(stderr, "ostrel import: cannot open %s: %s\n", name, std::strerror(errno));
        return nullptr;
    }
    struct stat info;
    if (fstat(fileno(owned->get()), &info) == 0 && S_ISREG(info.st_mode))
        *size = static_cast<uint64_t>(info.st_size);
    return owned->get();
}

void print_summary(const import_counts_t& counts) {
    std::printf("ostrel import: %llu read, %llu stored, %llu duplicate, %llu invalid",
                static_cast<unsigned long long>(counts.read),
                static_cast<unsigned long long>(counts.stored),
                static_cast<unsigned long long>(counts.duplicate),
                static_cast<unsigned long long>(counts.invalid));
    if (counts.live_only > 0)
        std::printf(", %llu ephemeral (not stored)",
                    static_cast<unsigned long long>(counts.live_only));
    std::printf("\n");
    std::fflush(stdout);
}

// The verification threads, then the import itself: its exit status.
int run_import_on(FILE* input, uint64_t size, int verify_threads) {
    if (nostr_init() != NOSTR_SUCCESS) {
        say("cannot initialise the crypto library");
        return IMPORT_EXIT_FAILED;
    }
    if (verify_pool_start(verify_threads, wake_import_thread) != 0)
        say("cannot start the verification threads; verifying on one");
    line_reader_t reader = {input, {}, false, 0, 0};
    const clock_type::time_point now = clock_type::now();
    progress_t progress = {isatty(STDERR_FILENO) == 1, size, now, now, false};
    import_counts_t counts = {0, 0, 0, 0, 0};
    const int rc = import_lines(&reader, &progress, &counts);
    verify_pool_stop();
    collect_completed();
    nostr_cleanup();
    show_progress(&progress, reader, counts, true);
    if (counts.invalid > static_cast<uint64_t>(IMPORT_REPORTED_LINES))
        std::fprintf(stderr, "ostrel import: %llu more invalid lines not shown\n",
                     static_cast<unsigned long long>(counts.invalid - IMPORT_REPORTED_LINES));
    print_summary(counts);
    if (rc != 0) return IMPORT_EXIT_FAILED;
    return counts.invalid > 0 ? IMPORT_EXIT_INVALID_LINES : IMPORT_EXIT_OK;
}

}  // namespace

int run_import(int argc, char** argv) {
    import_options_t options;
    if (parse_import_options(argc, argv, &options) != 0) return IMPORT_EXIT_FAILED;
    relay_config_t config;
    if (configure_import(options, &config) != 0) return IMPORT_EXIT_FAILED;
    file_ptr owned;
    uint64_t size = 0;
    FILE* input = open_input(options.input, &owned, &size);
    if (input == nullptr) return IMPORT_EXIT_FAILED;
    if (open_import_database(config.database_path.c_str(), config.database_cache_kib) != 0) {
        close_database();
        return IMPORT_EXIT_FAILED;
    }
    const int status = run_import_on(input, size, config.verify_threads);
    close_database();
    return status;
}
