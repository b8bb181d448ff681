// `ostrel export`: reads the events table through the time index in one read transaction (a
// WAL reader: the relay writes on meanwhile) and prints each row as compact NIP-01 JSON.
#include "tools/tool_export.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "handles.h"
#include "relay_limits.h"

namespace {

// The time index gives the order, so no sort holds the rows: constant memory for any file.
// created_at ascending, id descending is that index's own order.
constexpr const char* EXPORT_SQL_HEAD =
    "SELECT id, pubkey, created_at, kind, tags, content, sig FROM events "
    "INDEXED BY idx_events_created_id WHERE created_at >= ?1 AND created_at <= ?2";
constexpr const char* EXPORT_SQL_TAIL = " ORDER BY created_at ASC, id DESC";

struct export_options_t {
    const char* db_path = DATABASE_PATH;
    int64_t since = INT64_MIN;
    int64_t until = INT64_MAX;
    std::string kinds;  // "1,7,30023" as checked integers, or empty for every kind
};

void say(const char* text) { std::fprintf(stderr, "ostrel export: %s\n", text); }

// The whole text as a decimal integer in [low, high].
bool read_integer(const char* text, int64_t low, int64_t high, int64_t* value) {
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || number < low || number > high) return false;
    *value = number;
    return true;
}

// "1,7,30023" into the same text, each kind checked as an integer of 0..65535.
bool read_kinds(const char* text, std::string* kinds) {
    std::string list(text);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        int64_t kind = 0;
        if (!read_integer(list.substr(start, comma - start).c_str(), 0, 65535, &kind)) return false;
        if (!kinds->empty()) *kinds += ",";
        *kinds += std::to_string(kind);
        start = comma + 1;
    }
    return true;
}

// 0 with *options set, or 1 after a line on standard error.
int parse_export_options(int argc, char** argv, export_options_t* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (std::strcmp(arg, "--db") == 0) {
            if (ok) options->db_path = value;
        } else if (std::strcmp(arg, "--since") == 0) {
            ok = ok && read_integer(value, 0, INT64_MAX, &options->since);
        } else if (std::strcmp(arg, "--until") == 0) {
            ok = ok && read_integer(value, 0, INT64_MAX, &options->until);
        } else if (std::strcmp(arg, "--kinds") == 0) {
            ok = ok && read_kinds(value, &options->kinds);
        } else {
            say("unknown argument (usage: ostrel export [--db PATH] [--since T] [--until T] "
                "[--kinds LIST])");
            return 1;
        }
        if (!ok) {
            say(value == nullptr ? "option requires a value" : "invalid option value");
            return 1;
        }
        ++i;
    }
    return 0;
}

void add_text_column(cJSON* object, const char* name, sqlite3_stmt* row, int column) {
    const unsigned char* text = sqlite3_column_text(row, column);
    cJSON_AddStringToObject(object, name,
                            text != nullptr ? reinterpret_cast<const char*>(text) : "");
}

// One row as its compact event text (the caller frees it), or null when memory ran out.
// Tags that do not parse as an array are written as [].
json_text_ptr event_line(sqlite3_stmt* row) {
    json_ptr event(cJSON_CreateObject());
    if (!event) return nullptr;
    add_text_column(event.get(), "id", row, 0);
    add_text_column(event.get(), "pubkey", row, 1);
    cJSON_AddNumberToObject(event.get(), "created_at",
                            static_cast<double>(sqlite3_column_int64(row, 2)));
    cJSON_AddNumberToObject(event.get(), "kind", sqlite3_column_int(row, 3));
    const unsigned char* tags_text = sqlite3_column_text(row, 4);
    cJSON* tags =
        tags_text != nullptr ? cJSON_Parse(reinterpret_cast<const char*>(tags_text)) : nullptr;
    if (!cJSON_IsArray(tags)) {
        cJSON_Delete(tags);
        tags = cJSON_CreateArray();
    }
    cJSON_AddItemToObject(event.get(), "tags", tags);
    add_text_column(event.get(), "content", row, 5);
    add_text_column(event.get(), "sig", row, 6);
    return json_text_ptr(cJSON_PrintUnformatted(event.get()));
}

// Writes every row of the statement: 0, or 1 after a line on standard error.
int write_rows(sqlite3* db, sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        json_text_ptr line = event_line(stmt);
        if (!line) {
            say("out of memory");
            return 1;
        }
        if (std::fputs(line.get(), stdout) < 0 || std::fputc('\n', stdout) < 0) {
            say("cannot write to standard output");
            return 1;
        }
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "ostrel export: cannot read the events: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    if (std::fflush(stdout) != 0) {
        say("cannot write to standard output");
        return 1;
    }
    return 0;
}

using db_ptr = std::unique_ptr<sqlite3, free_with<sqlite3_close>>;

}  // namespace

int run_export(int argc, char** argv) {
    export_options_t options;
    if (parse_export_options(argc, argv, &options) != 0) return 1;
    sqlite3* opened = nullptr;
    const int open_rc = sqlite3_open_v2(options.db_path, &opened, SQLITE_OPEN_READONLY, nullptr);
    db_ptr db(opened);
    if (open_rc != SQLITE_OK) {
        std::fprintf(stderr, "ostrel export: cannot open %s: %s\n", options.db_path,
                     sqlite3_errmsg(opened));
        return 1;
    }
    // A relay's commit holds the write lock only; a reader waits only while a checkpoint
    // resets the WAL, briefly.
    sqlite3_busy_timeout(db.get(), 5000);
    std::string sql = EXPORT_SQL_HEAD;
    if (!options.kinds.empty()) sql += " AND kind IN (" + options.kinds + ")";
    sql += EXPORT_SQL_TAIL;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "ostrel export: cannot read the events: %s\n",
                     sqlite3_errmsg(db.get()));
        return 1;
    }
    stmt_ptr stmt(prepared);
    sqlite3_bind_int64(stmt.get(), 1, options.since);
    sqlite3_bind_int64(stmt.get(), 2, options.until);
    return write_rows(db.get(), stmt.get());
}
