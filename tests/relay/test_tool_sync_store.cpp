// The database side of `ostrel sync`: the records it reconciles (the filter's events in the
// protocol's order, those before 1970 left out) and the tally of a stored batch, above all that
// events rolled back with a failed transaction count as failed, never as stored.
#include <gtest/gtest.h>
#include <nostr_common.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "event_signer.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "store/database.h"
#include "store/statement_cache.h"
#include "test_json.h"
#include "tools/tool_sync_store.h"
#include "utils.h"

namespace {

class SyncStore : public testing::Test {
protected:
    void SetUp() override {
        db_path_ = make_temp_dir() + "/ostrel.db";
        ASSERT_TRUE(apply_schema(db_path_));
        std::string error;
        ASSERT_EQ(sync_store_open(db_path_.c_str(), &error), 0) << error;
        ASSERT_EQ(nostr_init(), 0);
    }
    void TearDown() override {
        sync_store_close();
        nostr_cleanup();
    }
    std::vector<std::string> stored_contents() const {
        std::vector<std::string> contents;
        for (const auto& row : sql_query(db_path_, "SELECT content FROM events ORDER BY seq"))
            contents.push_back(row[0]);
        return contents;
    }
    std::string db_path_;
};

std::string signed_note(const std::string& content, int64_t created_at = 1700000000) {
    test_event_t event;
    event.created_at = created_at;
    event.content = content;
    return sign_test_event(make_test_signer(4), event);
}

// sync_store_events with the relay code's log lines kept off the test's output.
sync_store_tally_t store(std::vector<json_ptr>* batch) {
    testing::internal::CaptureStdout();
    const sync_store_tally_t tally = sync_store_events(batch);
    testing::internal::GetCapturedStdout();
    return tally;
}

std::vector<json_ptr> parsed(const std::vector<std::string>& texts) {
    std::vector<json_ptr> events;
    for (const std::string& text : texts) events.emplace_back(cJSON_Parse(text.c_str()));
    return events;
}

TEST_F(SyncStore, RecordsAreTheFilteredEventsInProtocolOrder) {
    // Two of one time (ordered by id), one before 1970, one of another kind.
    ASSERT_TRUE(sql_exec(db_path_,
                         "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, "
                         "sig, tags) VALUES "
                         "(printf('%064d', 9), 'pk', 50, 1, 'regular', '', '', '[]'),"
                         "(printf('%064d', 3), 'pk', 50, 1, 'regular', '', '', '[]'),"
                         "(printf('%064d', 5), 'pk', 10, 1, 'regular', '', '', '[]'),"
                         "(printf('%064d', 7), 'pk', -1, 1, 'regular', '', '', '[]'),"
                         "(printf('%064d', 8), 'pk', 20, 7, 'regular', '', '', '[]')"));
    json_ptr filter(cJSON_Parse("{\"kinds\":[1]}"));
    std::vector<neg_record_t> records;
    size_t skipped = 0;
    std::string error;
    ASSERT_EQ(sync_store_records(filter.get(), &records, &skipped, &error), 0) << error;
    EXPECT_EQ(skipped, 1u);
    ASSERT_EQ(records.size(), 3u);
    const std::pair<uint64_t, int> expected[] = {{10, 5}, {50, 3}, {50, 9}};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].created_at, expected[i].first);
        char hex[65];
        nostr_bytes_to_hex(records[i].id.data(), 32, hex);
        EXPECT_EQ(std::string(hex), std::string(63, '0') + std::to_string(expected[i].second));
    }
}

TEST_F(SyncStore, BatchCountsStoredRefusedAndAlreadyStored) {
    const std::string first = signed_note("first");
    std::string forged = signed_note("forged");
    const size_t sig = forged.find("\"sig\":\"") + 7;
    forged[sig] = forged[sig] == '0' ? '1' : '0';
    std::vector<json_ptr> batch = parsed({first, signed_note("second"), forged, first});
    const sync_store_tally_t tally = store(&batch);
    EXPECT_EQ(tally.stored, 3u);  // first, second, and first again (already there)
    EXPECT_EQ(tally.refused, 1u);
    EXPECT_EQ(tally.failed, 0u);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(stored_contents(), (std::vector<std::string>{"first", "second"}));
    // An uploaded event reads back as the object that was stored.
    neg_id_t id;
    ASSERT_EQ(nostr_hex_to_bytes(json_string_member(first, "id").c_str(), id.data(), 32), 0);
    std::string text;
    ASSERT_EQ(sync_store_event_text(id, &text), 0);
    EXPECT_EQ(json_string_member(text, "sig"), json_string_member(first, "sig"));
    EXPECT_EQ(json_string_member(text, "content"), "first");
    id[0] ^= 1;
    EXPECT_EQ(sync_store_event_text(id, &text), -1);
}

TEST_F(SyncStore, EventsRolledBackWithTheirTransactionCountAsFailed) {
    // An insert that makes SQLite roll the whole transaction back takes the batch's earlier
    // events with it; the batch goes on in a new transaction.
    ASSERT_TRUE(sql_exec(db_path_,
                         "CREATE TRIGGER poison AFTER INSERT ON events WHEN NEW.content = "
                         "'poison' BEGIN SELECT RAISE(ROLLBACK, 'poisoned'); END;"));
    finalize_cached_statements();  // the schema changed under the cached statements
    std::vector<json_ptr> batch =
        parsed({signed_note("a"), signed_note("b"), signed_note("poison"), signed_note("c")});
    const sync_store_tally_t tally = store(&batch);
    EXPECT_EQ(stored_contents(), (std::vector<std::string>{"c"}));
    EXPECT_EQ(tally.stored, 1u);
    EXPECT_EQ(tally.failed, 3u);
    EXPECT_EQ(tally.refused, 0u);
}

}  // namespace
