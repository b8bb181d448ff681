// Filters: any JSON filter is built or refused and matched against any JSON event without a
// fault; and for an event that the relay could store (sent in UTF-8, its members of the shapes
// verification asks for), as it stores it, the stored-event query of the filter finds it
// exactly when live matching accepts it, so that a subscription's stored answer and its live
// stream agree.
// Input: JSON text [filter, event].
#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "events/event_verify.h"
#include "events/json_number.h"
#include "events/utf8.h"
#include "fuzz_check.h"
#include "fuzz_db.h"
#include "handles.h"
#include "store/database.h"
#include "store/event_ingest.h"
#include "store/event_tags.h"
#include "store/filter_sql.h"
#include "subscriptions/subscription_filter.h"

namespace {

constexpr const char* INSERT_SQL =
    "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
    "VALUES (?1, ?2, ?3, ?4, 'regular', '', '', ?5)";

// The tag rows that db/schema.sql derives from a stored tags text for a file it upgrades.
constexpr const char* DERIVED_TAGS_SQL =
    "SELECT json_extract(t.value, '$[0]'), json_extract(t.value, '$[1]') "
    "FROM json_each(CASE WHEN json_valid(?1) AND json_type(?1) = 'array' THEN ?1 ELSE '[]' END) "
    "AS t WHERE t.type = 'array' AND json_type(t.value, '$[0]') = 'text' "
    "AND json_type(t.value, '$[1]') = 'text' ORDER BY t.key";
constexpr const char* WRITTEN_TAGS_SQL =
    "SELECT name, value FROM event_tags WHERE event_seq = ?1 ORDER BY rowid";

// The (name, value) rows of a statement with one bound parameter, as text, one per line.
std::string tag_rows(const char* sql, const char* text, sqlite3_int64 number) {
    sqlite3_stmt* raw = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(g_db, sql, -1, &raw, nullptr) == SQLITE_OK);
    stmt_ptr stmt(raw);
    if (text != nullptr) {
        bind_text(stmt.get(), 1, text);
    } else {
        sqlite3_bind_int64(stmt.get(), 1, number);
    }
    std::string rows;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        for (int column = 0; column < 2; ++column) {
            const unsigned char* value = sqlite3_column_text(stmt.get(), column);
            rows += value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : "<null>";
            rows += column == 0 ? "\t" : "\n";
        }
    }
    return rows;
}

sqlite3_int64 g_stored_seq = 0;  // the row of the event that store() stored last

// Stores the event as ingestion does (numbers truncated and saturated, tags as cJSON_Print
// text, and its tag rows, which must be the rows that db/schema.sql derives from that text).
// False when the relay would refuse it on its members' shapes; the signature, which a fuzzed
// event cannot carry, is taken as valid.
bool store(const cJSON* event) {
    if (check_event_shape(event) != nullptr) return false;
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    const cJSON* pubkey = cJSON_GetObjectItem(event, "pubkey");
    const cJSON* created_at = cJSON_GetObjectItem(event, "created_at");
    const cJSON* kind = cJSON_GetObjectItem(event, "kind");
    const cJSON* tags = cJSON_GetObjectItem(event, "tags");
    json_text_ptr tags_text(cJSON_IsArray(tags) ? cJSON_Print(tags) : nullptr);
    sqlite3_exec(g_db, "DELETE FROM events", nullptr, nullptr, nullptr);
    sqlite3_stmt* raw = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(g_db, INSERT_SQL, -1, &raw, nullptr) == SQLITE_OK);
    stmt_ptr stmt(raw);
    bind_text(stmt.get(), 1, id->valuestring);
    bind_text(stmt.get(), 2, pubkey->valuestring);
    sqlite3_bind_int64(stmt.get(), 3, json_number_to_int64(created_at));
    sqlite3_bind_int(stmt.get(), 4, json_number_to_int32(kind));
    bind_text(stmt.get(), 5, tags_text ? tags_text.get() : "[]");
    FUZZ_CHECK(sqlite3_step(stmt.get()) == SQLITE_DONE);
    g_stored_seq = sqlite3_last_insert_rowid(g_db);
    FUZZ_CHECK(insert_event_tags(g_stored_seq, json_number_to_int64(created_at), tags) == 0);
    const std::string derived = tag_rows(DERIVED_TAGS_SQL, tags_text ? tags_text.get() : "[]", 0);
    const std::string written = tag_rows(WRITTEN_TAGS_SQL, nullptr, g_stored_seq);
    if (derived != written) {
        std::fprintf(stderr, "derived:\n%swritten:\n%s", derived.c_str(), written.c_str());
        FUZZ_CHECK(derived == written);
    }
    return true;
}

// Whether the filter's stored query (for page, or whole when null) returns the one stored
// event. -1 when it is not run.
int stored_query_finds(const subscription_filter_t* filter, const stored_page_t* page) {
    stored_query_t query;
    if (build_stored_query(filter, page, &query) != 0) return -1;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(g_db, query.sql, -1, &raw, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n%s\n", sqlite3_errmsg(g_db), query.sql);
        FUZZ_CHECK(!"a built statement prepares");
    }
    stmt_ptr stmt(raw);
    FUZZ_CHECK(bind_stored_query(&query, stmt.get()) == SQLITE_OK);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s\n%s\n", sqlite3_errmsg(g_db), query.sql);
        FUZZ_CHECK(!"a built statement runs");
    }
    return rc == SQLITE_ROW ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_db = open_schema_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json_ptr input(cJSON_Parse(text.c_str()));
    const cJSON* filter_json = cJSON_GetArrayItem(input.get(), 0);
    const cJSON* event = cJSON_GetArrayItem(input.get(), 1);
    subscription_filter_t* filter = create_subscription_filter(filter_json);
    FUZZ_CHECK((filter != nullptr) == cJSON_IsObject(filter_json));
    const int live = event_matches_filter(event, filter);
    FUZZ_CHECK(live == 0 || live == 1);
    // Only a client message that is UTF-8 reaches the store (dispatch_client_message), and the
    // relay reads it up to its first NUL, as cJSON_Parse did here.
    const bool storable_text = is_valid_utf8(text.c_str(), std::strlen(text.c_str()));
    if (filter != nullptr && cJSON_IsObject(event) && stored_query_row_limit(filter) > 0 &&
        storable_text && store(event)) {
        // Compared on the event as stored: tags that are not an array are stored as [].
        json_ptr as_stored(cJSON_Duplicate(event, 1));
        if (!cJSON_IsArray(cJSON_GetObjectItem(as_stored.get(), "tags"))) {
            while (cJSON_GetObjectItem(as_stored.get(), "tags") != nullptr)
                cJSON_DeleteItemFromObject(as_stored.get(), "tags");
            cJSON_AddItemToObject(as_stored.get(), "tags", cJSON_CreateArray());
        }
        const int expected = event_matches_filter(as_stored.get(), filter);
        const int stored = stored_query_finds(filter, nullptr);
        if (stored >= 0 && stored != expected) {
            std::fprintf(stderr, "live %d, stored %d\n", expected, stored);
            FUZZ_CHECK(stored == expected);
        }
        // A page that continues before the event (its time, an empty id) still finds it; one
        // that continues at the event itself does not.
        stored_page_t page{};
        page.max_seq = g_stored_seq;
        page.has_cursor = 1;
        page.cursor_created_at =
            json_number_to_int64(cJSON_GetObjectItem(as_stored.get(), "created_at"));
        page.row_limit = 1;
        const int before = stored_query_finds(filter, &page);
        FUZZ_CHECK(before < 0 || stored < 0 || before == stored);
        std::snprintf(page.cursor_id, sizeof page.cursor_id, "%s",
                      cJSON_GetObjectItem(as_stored.get(), "id")->valuestring);
        FUZZ_CHECK(stored_query_finds(filter, &page) <= 0);
    }
    free_subscription_filter(filter);
    return 0;
}
