// The write path end to end: an audit row is visible to another reader of the file by the time
// the message that implies it arrives, pipelined events from several connections are answered
// in order, each connection's own live EVENT before its OK, and every event acknowledged before
// the relay is killed is in the files it leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "event_signer.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

using WritePath = relay_test;

std::string count_rows(const relay_process& relay, const std::string& where) {
    return sql_value(relay.db_path(), "SELECT count(*) FROM " + where);
}

TEST_F(WritePath, AuditRowsAreVisibleWhenTheirMessagesArrive) {
    ws_test_client subscriber, publisher;
    ASSERT_TRUE(subscriber.connect(relay.port));
    ASSERT_TRUE(publisher.connect(relay.port));

    ASSERT_TRUE(request_stored_ids(subscriber, "watch", "{\"kinds\":[1]}").has_value());
    EXPECT_EQ(count_rows(relay,
                         "subscription_events WHERE subscription_id = 'watch' AND "
                         "event_type = 'created' AND ended_at IS NULL"),
              "1");

    const std::string event = sign_test_event(make_test_signer(31), {.content = "audited"});
    ASSERT_TRUE(publisher.send_text("[\"EVENT\"," + event + "]"));
    const auto live = subscriber.read();
    ASSERT_TRUE(live.has_value());
    ASSERT_NE(live->find(json_string_member(event, "id")), std::string::npos) << *live;
    EXPECT_EQ(
        count_rows(relay, "event_broadcasts WHERE subscription_id = 'watch' AND event_id = '" +
                              json_string_member(event, "id") + "'"),
        "1");

    // Whatever follows a CLOSE finds its "closed" row written and the subscription ended.
    ASSERT_TRUE(subscriber.send_text("[\"CLOSE\",\"watch\"]"));
    ASSERT_TRUE(request_stored_ids(subscriber, "next", "{\"limit\":0}").has_value());
    EXPECT_EQ(count_rows(relay,
                         "subscription_events WHERE subscription_id = 'watch' AND "
                         "event_type = 'closed'"),
              "1");
    EXPECT_EQ(count_rows(relay,
                         "subscription_events WHERE subscription_id = 'watch' AND "
                         "event_type = 'created' AND ended_at IS NOT NULL"),
              "1");
}

// Every connection pipelines its events; each gets its own live EVENT, then the OK, in the
// order it sent them, and an observer gets every event once.
TEST_F(WritePath, PipelinedEventsFromSeveralConnectionsKeepTheirOrder) {
    constexpr int CONNECTIONS = 4;
    constexpr int EVENTS = 100;
    ws_test_client observer;
    ASSERT_TRUE(observer.connect(relay.port));
    ASSERT_TRUE(request_stored_ids(observer, "all", "{}").has_value());

    std::vector<ws_test_client> clients(CONNECTIONS);
    std::vector<std::vector<std::string>> ids(CONNECTIONS);
    for (int c = 0; c < CONNECTIONS; ++c) {
        const test_signer_t signer = make_test_signer(static_cast<uint8_t>(40 + c));
        ASSERT_TRUE(clients[c].connect(relay.port));
        ASSERT_TRUE(
            request_stored_ids(clients[c], "own", "{\"authors\":[\"" + signer.pubkey + "\"]}")
                .has_value());
        for (int i = 0; i < EVENTS; ++i) {
            const std::string event = sign_test_event(
                signer, {.created_at = 1700000000 + i, .content = "p" + std::to_string(i)});
            ids[c].push_back(json_string_member(event, "id"));
        }
    }
    for (int i = 0; i < EVENTS; ++i) {
        for (int c = 0; c < CONNECTIONS; ++c) {
            const std::string event =
                sign_test_event(make_test_signer(static_cast<uint8_t>(40 + c)),
                                {.created_at = 1700000000 + i, .content = "p" + std::to_string(i)});
            ASSERT_TRUE(clients[c].send_text("[\"EVENT\"," + event + "]"));
        }
    }
    for (int c = 0; c < CONNECTIONS; ++c) {
        SCOPED_TRACE(c);
        for (int i = 0; i < EVENTS; ++i) {
            const auto live = clients[c].read();
            const auto ok = clients[c].read();
            ASSERT_TRUE(live.has_value() && ok.has_value()) << i;
            EXPECT_EQ(live->rfind("[\"EVENT\", \"own\"", 0), 0u) << *live;
            EXPECT_NE(live->find(ids[c][i]), std::string::npos) << i;
            EXPECT_EQ(*ok, "[\"OK\", \"" + ids[c][i] + "\", true, \"\"]");
        }
    }
    size_t delivered = 0;
    while (delivered < CONNECTIONS * EVENTS) {
        const auto message = observer.read();
        ASSERT_TRUE(message.has_value()) << delivered;
        ++delivered;
    }
    EXPECT_EQ(count_rows(relay, "events"), std::to_string(CONNECTIONS * EVENTS));
}

// Events with tags whose values land all over the tag index, from several connections at once, so
// that commits hold many pages and rewrite some: after a kill, what the relay wrote, copied
// without the WAL's shared memory (so that opening it recovers the WAL from its frames and their
// checksums alone), holds every event that was acknowledged.
TEST_F(WritePath, EventsAcknowledgedBeforeAKillAreInTheFilesItLeaves) {
    constexpr int CONNECTIONS = 4;
    constexpr int EVENTS = 250;
    std::vector<ws_test_client> clients(CONNECTIONS);
    for (int c = 0; c < CONNECTIONS; ++c) {
        ASSERT_TRUE(clients[c].connect(relay.port));
        const test_signer_t signer = make_test_signer(static_cast<uint8_t>(60 + c));
        for (int i = 0; i < EVENTS; ++i) {
            const std::string tags = "[[\"e\",\"" + std::string(64, "0123456789abcdef"[i % 16]) +
                                     std::to_string(c) + "\"],[\"t\",\"tag" +
                                     std::to_string(i * CONNECTIONS + c) + "\"]]";
            const std::string event =
                sign_test_event(signer, {.created_at = 1700000000 + (i * 7919) % 86400,
                                         .tags = tags,
                                         .content = std::string(400, 'a' + c) + std::to_string(i)});
            ASSERT_TRUE(clients[c].send_text("[\"EVENT\"," + event + "]"));
        }
    }
    int acknowledged = 0;
    for (int c = 0; c < CONNECTIONS; ++c) {
        for (int i = 0; i < EVENTS; ++i) {
            const auto ok = clients[c].read();
            ASSERT_TRUE(ok.has_value()) << c << " " << i;
            ASSERT_NE(ok->find("true"), std::string::npos) << *ok;
            ++acknowledged;
        }
    }
    EXPECT_EQ(relay.stop(SIGKILL), 128 + SIGKILL);

    namespace fs = std::filesystem;
    const std::string copy = relay.dir + "/copy";
    fs::create_directories(copy);
    fs::copy_file(relay.db_path(), copy + "/ostrel.db");
    if (fs::exists(relay.db_path() + "-wal"))
        fs::copy_file(relay.db_path() + "-wal", copy + "/ostrel.db-wal");
    EXPECT_EQ(sql_value(copy + "/ostrel.db", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sql_value(copy + "/ostrel.db", "SELECT count(*) FROM events"),
              std::to_string(acknowledged));
    EXPECT_EQ(sql_value(copy + "/ostrel.db", "SELECT count(*) FROM event_tags"),
              std::to_string(2 * acknowledged));
}

}  // namespace
