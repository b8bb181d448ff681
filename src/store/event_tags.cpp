// The tag rows of a stored event, written with one statement prepared once.
#include "store/event_tags.h"

#include "store/database.h"
#include "store/statement_cache.h"

namespace {

constexpr const char* INSERT_TAG_SQL =
    "INSERT INTO event_tags (name, value, created_at, event_seq) VALUES (?, ?, ?, ?)";
cached_statement_t g_insert_tag = {INSERT_TAG_SQL, nullptr, nullptr};
// A file not yet upgraded from schema version 1 fills the rows itself, by a trigger on events.
constexpr const char* HAS_TAGS_SQL = "SELECT 1 FROM event_tags WHERE event_seq = ? LIMIT 1";
cached_statement_t g_has_tags = {HAS_TAGS_SQL, nullptr, nullptr};

// True for a tag that filters can select: an array whose first two items are strings.
bool is_selectable_tag(const cJSON* tag) {
    if (!cJSON_IsArray(tag)) return false;
    const cJSON* name = tag->child;
    return cJSON_IsString(name) && name->valuestring != nullptr && cJSON_IsString(name->next) &&
           name->next->valuestring != nullptr;
}

int insert_tag_row(sqlite3_stmt* stmt, const cJSON* tag) {
    sqlite3_reset(stmt);
    if (bind_text(stmt, 1, tag->child->valuestring) != SQLITE_OK ||
        bind_text(stmt, 2, tag->child->next->valuestring) != SQLITE_OK)
        return -1;
    return sqlite3_step(stmt) == SQLITE_DONE ? 0 : -1;
}

// 1 when the row already has tag rows (a trigger of the file wrote them), 0 when not, -1 on
// failure.
int has_tag_rows(sqlite3_int64 seq) {
    statement_use stmt(&g_has_tags);
    if (!stmt || sqlite3_bind_int64(stmt.get(), 1, seq) != SQLITE_OK) return -1;
    const int rc = sqlite3_step(stmt.get());
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

}  // namespace

int insert_event_tags(sqlite3_int64 seq, int64_t created_at, const cJSON* tags) {
    if (!cJSON_IsArray(tags)) return 0;
    const cJSON* tag = tags->child;
    while (tag != nullptr && !is_selectable_tag(tag)) tag = tag->next;
    if (tag == nullptr) return 0;
    const int filled = has_tag_rows(seq);
    if (filled != 0) return filled > 0 ? 0 : -1;
    statement_use stmt(&g_insert_tag);
    if (!stmt || sqlite3_bind_int64(stmt.get(), 3, created_at) != SQLITE_OK ||
        sqlite3_bind_int64(stmt.get(), 4, seq) != SQLITE_OK)
        return -1;
    for (; tag != nullptr; tag = tag->next) {
        if (is_selectable_tag(tag) && insert_tag_row(stmt.get(), tag) != 0) return -1;
    }
    return 0;
}
