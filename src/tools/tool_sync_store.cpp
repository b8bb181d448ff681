// The database side of `ostrel sync`. Records come from the relay's stored-query text for the
// filter (filter_sql.h), so that both ends of a sync select by the same rules; fetched events
// go through store_event inside one service pass per batch, the relay's own transaction
// machinery, which commits them together and says which were lost to a failed commit.
#include "tools/tool_sync_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "events/event_text.h"
#include "nostr_common.h"
#include "store/database.h"
#include "store/event_ingest.h"
#include "store/filter_sql.h"
#include "store/service_pass.h"
#include "subscriptions/subscription_filter.h"
#include "utils.h"

namespace {

// A relay commit holds the write lock for milliseconds; a checkpoint for longer at worst.
constexpr int SYNC_BUSY_TIMEOUT_MS = 10000;

constexpr const char* EVENT_BY_ID_SQL =
    "SELECT id, pubkey, created_at, kind, content, sig, tags FROM events WHERE id = ?";

using filter_ptr = std::unique_ptr<subscription_filter_t, free_with<free_subscription_filter>>;

// Appends the record of one result row (id in column 0, created_at in column 2). False for a
// row whose id is not 64 hex digits, which no stored event has.
bool read_record(sqlite3_stmt* row, std::vector<neg_record_t>* records, size_t* skipped) {
    const unsigned char* id = sqlite3_column_text(row, 0);
    const sqlite3_int64 created_at = sqlite3_column_int64(row, 2);
    neg_record_t record;
    if (id == nullptr || std::strlen(reinterpret_cast<const char*>(id)) != 64 ||
        nostr_hex_to_bytes(reinterpret_cast<const char*>(id), record.id.data(), 32) != 0)
        return false;
    if (created_at < 0) {
        ++*skipped;
        return true;
    }
    record.created_at = static_cast<uint64_t>(created_at);
    records->push_back(record);
    return true;
}

// The tally's class of one store_event result.
void count_result(ingest_result_t result, const char* ok_message, sync_store_tally_t* tally) {
    if (result == INGEST_STORED || result == INGEST_DUPLICATE ||
        result == INGEST_DUPLICATE_IN_OPEN_TRANSACTION) {
        ++tally->stored;
    } else if (result == INGEST_LIVE_ONLY ||
               (ok_message != nullptr && std::strncmp(ok_message, "error:", 6) != 0)) {
        ++tally->refused;
    } else {
        ++tally->failed;
    }
}

}  // namespace

int sync_store_open(const char* path, std::string* error) {
    if (sqlite3_open_v2(path, &g_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *error = std::string("cannot open ") + path + ": " + sqlite3_errmsg(g_db);
        sqlite3_close(g_db);
        g_db = nullptr;
        return -1;
    }
    sqlite3_busy_timeout(g_db, SYNC_BUSY_TIMEOUT_MS);
    sqlite3_exec(g_db, "PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr);
    return 0;
}

void sync_store_close() { close_database(); }

int sync_store_records(const cJSON* filter_json, std::vector<neg_record_t>* records,
                       size_t* skipped, std::string* error) {
    filter_ptr filter(create_subscription_filter(filter_json));
    if (!filter) {
        *error = "the filter is not a JSON object";
        return -1;
    }
    stored_page_t page = {};
    page.unlimited = 1;
    page.tag_driver = choose_tag_driver(filter.get());
    stored_query_t query;
    if (build_stored_query(filter.get(), &page, &query) != 0) {
        *error = "the filter cannot be turned into a query";
        return -1;
    }
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(g_db, query.sql, -1, &prepared, nullptr) != SQLITE_OK) {
        *error = std::string("cannot read the events: ") + sqlite3_errmsg(g_db);
        return -1;
    }
    stmt_ptr stmt(prepared);
    bind_stored_query(&query, stmt.get());
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) read_record(stmt.get(), records, skipped);
    if (rc != SQLITE_DONE) {
        *error = std::string("cannot read the events: ") + sqlite3_errmsg(g_db);
        return -1;
    }
    neg_sort_records(records);
    return 0;
}

int sync_store_event_text(const neg_id_t& id, std::string* text) {
    char hex[65];
    nostr_bytes_to_hex(id.data(), id.size(), hex);
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(g_db, EVENT_BY_ID_SQL, -1, &prepared, nullptr) != SQLITE_OK) return -1;
    stmt_ptr stmt(prepared);
    bind_text(stmt.get(), 1, hex);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    text_buffer_t buffer = {};
    text_buffer_guard guard(&buffer);
    if (write_stored_event_object(&buffer, stmt.get(), 0) != 0) return -1;
    text->assign(buffer.data, buffer.length);
    return 0;
}

sync_store_tally_t sync_store_events(std::vector<json_ptr>* events) {
    sync_store_tally_t tally = {0, 0, 0};
    // The transaction each stored event joined: a later failure in the batch (or of the
    // commit) takes every earlier event of that transaction with it.
    std::vector<uint64_t> marks;
    std::vector<uint64_t> lost;
    // The signatures are checked before the transaction, so that it holds the write lock, which
    // a relay on the same file cannot take meanwhile, only for the inserts.
    std::vector<event_check_t> checks;
    for (json_ptr& event : *events) checks.push_back(check_event_for_ingest(event.get()));
    service_pass_begin();
    for (size_t i = 0; i < events->size(); ++i) {
        const char* ok_message = nullptr;
        const ingest_result_t result =
            store_event((*events)[i].get(), &ok_message, nullptr, &checks[i]);
        count_result(result, ok_message, &tally);
        const uint64_t mark = pass_message_mark();
        if (result == INGEST_STORED || result == INGEST_DUPLICATE_IN_OPEN_TRANSACTION)
            marks.push_back(mark);
        for (uint64_t m : marks)
            if (pass_transaction_failed(m) && std::find(lost.begin(), lost.end(), m) == lost.end())
                lost.push_back(m);
    }
    service_pass_end();
    for (uint64_t m : marks) {
        if (pass_transaction_failed(m) || std::find(lost.begin(), lost.end(), m) != lost.end()) {
            --tally.stored;
            ++tally.failed;
        }
    }
    events->clear();
    return tally;
}
