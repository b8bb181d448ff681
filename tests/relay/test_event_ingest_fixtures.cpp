// Events signed by nostr-tools (tests/vectors/nostr_tools_events.json): the relay's
// serialisation agrees with the client's byte for byte, and the events are stored as sent.
#include <gtest/gtest.h>
#include <nostr_common.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>

#include "events/event_serialize.h"
#include "events/event_verify.h"
#include "events/json_number.h"
#include "handles.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "store/database.h"
#include "store/event_ingest.h"
#include "store/statement_cache.h"
#include "test_json.h"

namespace {

// A missing file leaves the stream empty, so cJSON_Parse returns null; the EXPECT records that and
// the null root is still returned, which the size check in SetUp then turns into an aborted test.
json_ptr load_fixtures() {
    std::ifstream in(OSTREL_VECTORS_DIR "/nostr_tools_events.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json_ptr root(cJSON_Parse(text.str().c_str()));
    EXPECT_NE(root, nullptr) << "cannot read nostr_tools_events.json";
    return root;
}

// The relay's serialisation in the style that JSON.stringify writes.
std::string client_style_serialization(const cJSON* event) {
    event_serialization_t out{};
    EXPECT_EQ(serialize_event_for_id(json_string_member(event, "pubkey").c_str(),
                                     json_number_to_int64(cJSON_GetObjectItem(event, "created_at")),
                                     json_number_to_int32(cJSON_GetObjectItem(event, "kind")),
                                     cJSON_GetObjectItem(event, "tags"),
                                     json_string_member(event, "content").c_str(),
                                     EVENT_ESCAPE_CONTROLS, &out),
              0);
    // After a failed call the text may be null, so an empty string is returned and the caller's
    // comparison fails in place of a crash.
    return out.text != nullptr ? std::string(out.text.get(), out.length) : std::string();
}

class NostrToolsFixtures : public testing::Test {
protected:
    void SetUp() override {
        db_path_ = make_temp_dir() + "/ostrel.db";
        // The schema goes in through the path before g_db is opened on the same file;
        // handle_event_message takes no connection argument, so g_db must be set before a test
        // body runs.
        ASSERT_TRUE(apply_schema(db_path_));
        ASSERT_EQ(sqlite3_open(db_path_.c_str(), &g_db), SQLITE_OK);
        ASSERT_EQ(nostr_init(), 0);
        fixtures_ = load_fixtures();
        // Requiring at least 20 events keeps the loops below from passing on an empty or
        // unreadable list.
        ASSERT_GE(cJSON_GetArraySize(cJSON_GetObjectItem(fixtures_.get(), "events")), 20);
    }
    void TearDown() override {
        // Cached statements go first: sqlite3_close refuses with SQLITE_BUSY while a prepared
        // statement of the connection is still open.
        finalize_cached_statements();
        sqlite3_close(g_db);
        g_db = nullptr;
        nostr_cleanup();
    }
    // The result is borrowed from fixtures_ and must not be freed by the caller.
    const cJSON* events() const { return cJSON_GetObjectItem(fixtures_.get(), "events"); }

    std::string db_path_;
    json_ptr fixtures_;
};

TEST_F(NostrToolsFixtures, SerialisationMatchesTheClients) {
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, events()) {
        SCOPED_TRACE(json_string_member(entry, "name"));
        // A non-empty "ok" is the refusal expected for that entry; such entries are left out of
        // the text comparison.
        if (json_string_member(entry, "ok").empty()) {
            EXPECT_EQ(client_style_serialization(cJSON_GetObjectItem(entry, "event")),
                      json_string_member(entry, "serialized"));
        }
    }
}

TEST_F(NostrToolsFixtures, EventsAreAcceptedAndStoredAsSent) {
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, events()) {
        SCOPED_TRACE(json_string_member(entry, "name"));
        const cJSON* event = cJSON_GetObjectItem(entry, "event");
        // The handler gets a deep copy, so the checks further down read the event as sent whatever
        // happens to the tree passed in.
        json_ptr copy(cJSON_Duplicate(event, 1));
        const char* ok = nullptr;
        // Captured output is attached to the "ok" check below, so the relay's log shows up when
        // that check fails.
        testing::internal::CaptureStdout();
        const int rc = handle_event_message(copy.get(), &ok);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(ok, json_string_member(entry, "ok").c_str()) << log;
        // The return code must be 0 exactly when "ok" is the empty string; a null or a non-empty
        // reason goes with -1.
        EXPECT_EQ(rc, ok != nullptr && *ok == '\0' ? 0 : -1);
        const std::string id = json_string_member(event, "id");
        const sql_rows_t rows =
            sql_query(db_path_, "SELECT content, kind FROM events WHERE id = '" + id + "'");
        // A refused event must have left no row behind, and there is then nothing further to
        // compare.
        if (rc != 0) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        // ASSERT is needed here since the next lines index rows[0].
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], json_string_member(event, "content"));
        EXPECT_EQ(rows[0][1],
                  std::to_string(json_number_to_int32(cJSON_GetObjectItem(event, "kind"))));
    }
}

TEST_F(NostrToolsFixtures, AnyChangedFieldIsRefused) {
    struct change_t {
        const char* name;
        const char* member;
        // Each function builds a new item from the event; the tree it is put into takes ownership.
        cJSON* (*value)(const cJSON* event);
        const char* ok;
    };
    const change_t changes[] = {
        {"content", "content",
         [](const cJSON* e) {
             return cJSON_CreateString((json_string_member(e, "content") + "!").c_str());
         },
         "invalid: event id does not match"},
        {"created_at", "created_at",
         [](const cJSON* e) {
             // Adding one keeps created_at a plain number, so the refusal comes from the id and
             // not from the field's type.
             return cJSON_CreateNumber(cJSON_GetObjectItem(e, "created_at")->valuedouble + 1);
         },
         "invalid: event id does not match"},
        {"tags", "tags", [](const cJSON*) { return cJSON_Parse("[[\"t\",\"added\"]]"); },
         "invalid: event id does not match"},
    };
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, events()) {
        // Entries that are refused even unchanged would prove nothing about the change.
        if (!json_string_member(entry, "ok").empty()) continue;
        for (const auto& change : changes) {
            SCOPED_TRACE(json_string_member(entry, "name") + ", changed " + change.name);
            // A fresh copy for each change means exactly one member differs from the signed event.
            json_ptr event(cJSON_Duplicate(cJSON_GetObjectItem(entry, "event"), 1));
            // The new value is computed from the old member before the replacement frees it.
            cJSON_ReplaceItemInObject(event.get(), change.member, change.value(event.get()));
            const char* reason = nullptr;
            EXPECT_EQ(verify_event(event.get(), &reason), -1);
            EXPECT_STREQ(reason, change.ok);
        }
    }
}

}  // namespace
