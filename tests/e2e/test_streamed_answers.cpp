// Stored answers of any size stream: a reading client gets all of a 22 MB answer and then
// EOSE while another client publishes; ten filters of 5000 give all their rows; an event
// published during a stream reaches the subscriber once; CLOSE, a replacing REQ and a
// disconnect end a stream part way.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "event_signer.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

constexpr int EVENT_COUNT = 5000;

// Stores count events directly: event i has id printf('%064d', i), created_at i / 3 (three
// events share each time, so pages end inside runs of equal times) and content_bytes of text.
void store_events(const relay_process& relay, int count, int content_bytes) {
    std::string error;
    ASSERT_TRUE(
        sql_exec(relay.db_path(),
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(count - 1) +
                     ") INSERT INTO events (id, pubkey, created_at, kind, event_type, "
                     "content, sig, tags) SELECT printf('%064d', i), 'pk', i / 3, 1, "
                     "'regular', substr(printf('%06d', i) || replace(hex(zeroblob(" +
                     std::to_string(content_bytes) + ")), '0', 'c'), 1, " +
                     std::to_string(content_bytes) + "), 'sig', '[]' FROM n;",
                 &error))
        << error;
}

// The stored order: created_at descending, then the lowest id first.
std::vector<int> stored_order(int count) {
    std::vector<int> order;
    for (int t = (count - 1) / 3; t >= 0; --t) {
        for (int i = 3 * t; i < 3 * t + 3 && i < count; ++i) order.push_back(i);
    }
    return order;
}

std::string padded_id(int i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064d", i);
    return id;
}

// Reads EVENT messages of sub_id until its EOSE; the ids in order. Messages of other
// subscriptions are counted in *others.
std::vector<std::string> read_answer(ws_test_client& client, const std::string& sub_id,
                                     size_t* others = nullptr) {
    std::vector<std::string> ids;
    const std::string event_prefix = "[\"EVENT\", \"" + sub_id + "\", ";
    for (;;) {
        const auto message = client.read(20000);
        if (!message) {
            ADD_FAILURE() << "no EOSE after " << ids.size() << " events";
            return ids;
        }
        if (*message == "[\"EOSE\", \"" + sub_id + "\"]") return ids;
        if (message->rfind(event_prefix, 0) != 0) {
            if (others != nullptr) ++*others;
            continue;
        }
        ids.push_back(json_string_member(
            message->substr(event_prefix.size(), message->size() - event_prefix.size() - 1), "id"));
    }
}

// Publishes events from another connection while running, counting the OKs that came back.
struct background_publisher {
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread thread;

    void start(int port) {
        thread = std::thread([this, port] {
            ws_test_client client;
            if (!client.connect(port)) return;
            const test_signer_t signer = make_test_signer(51);
            for (int i = 0; !stop && i < 200; ++i) {
                const auto ok = publish_event(
                    client, sign_test_event(signer, {.kind = 7, .content = std::to_string(i)}));
                if (ok.accepted) ++accepted;
            }
        });
    }
    int finish() {
        stop = true;
        thread.join();
        return accepted;
    }
};

using StreamedAnswers = relay_test;

TEST_F(StreamedAnswers, ReadingClientGetsALargeAnswerWhole) {
    store_events(relay, EVENT_COUNT, 4096);
    background_publisher publisher;
    publisher.start(relay.port);
    ws_test_client reader;
    ASSERT_TRUE(reader.connect(relay.port));
    ASSERT_TRUE(reader.send_text("[\"REQ\",\"big\",{\"kinds\":[1],\"limit\":5000}]"));
    const std::vector<std::string> ids = read_answer(reader, "big");
    EXPECT_GT(publisher.finish(), 0);
    const std::vector<int> order = stored_order(EVENT_COUNT);
    ASSERT_EQ(ids.size(), order.size());
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], padded_id(order[i])) << i;
    EXPECT_TRUE(relay.wait_for_output("Total events sent: 5000"));
}

// Ten filters that all match the same rows give each row once, in one order.
TEST_F(StreamedAnswers, TenFiltersGiveEachRowOnce) {
    store_events(relay, 4000, 40);
    std::string request = "[\"REQ\",\"ten\"";
    for (int i = 0; i < 10; ++i) request += ",{\"kinds\":[1],\"limit\":5000}";
    request += "]";
    background_publisher publisher;
    publisher.start(relay.port);
    ws_test_client reader;
    ASSERT_TRUE(reader.connect(relay.port));
    ASSERT_TRUE(reader.send_text(request));
    const std::vector<std::string> ids = read_answer(reader, "ten");
    EXPECT_GT(publisher.finish(), 0);
    ASSERT_EQ(ids.size(), 4000u);
    const std::vector<int> order = stored_order(4000);
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], padded_id(order[i])) << i;
    EXPECT_TRUE(relay.wait_for_output("Total events sent: 4000"));
}

TEST_F(StreamedAnswers, EventPublishedDuringAStreamArrivesOnce) {
    store_events(relay, EVENT_COUNT, 4096);
    ws_test_client reader, publisher;
    ASSERT_TRUE(reader.connect(relay.port));
    ASSERT_TRUE(publisher.connect(relay.port));
    ASSERT_TRUE(reader.send_text("[\"REQ\",\"big\",{\"kinds\":[1],\"limit\":5000}]"));
    ASSERT_TRUE(reader.read(10000).has_value());  // the stream has begun
    const std::string event = sign_test_event(make_test_signer(52), {.content = "meanwhile"});
    ASSERT_TRUE(publish_event(publisher, event).accepted);
    // Live events go out as they come, also before the EOSE of a stream still running; the
    // answer holds only the events stored when the REQ arrived.
    const std::vector<std::string> ids = read_answer(reader, "big");
    size_t seen = 0;
    for (const auto& id : ids) seen += id == json_string_member(event, "id") ? 1 : 0;
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(ids.size(), static_cast<size_t>(EVENT_COUNT));  // the first event was read above
    EXPECT_FALSE(reader.read(500).has_value());
}

// Reads until the EOSE of "after", then checks that nothing more comes for "big".
void expect_stream_ended(ws_test_client& client, size_t* big_events) {
    read_answer(client, "after", big_events);
    const auto more = client.read(500);
    EXPECT_FALSE(more.has_value()) << more->substr(0, 80);
}

TEST_F(StreamedAnswers, CloseEndsAStreamPartWay) {
    store_events(relay, EVENT_COUNT, 4096);
    ws_test_client reader;
    ASSERT_TRUE(reader.connect(relay.port));
    ASSERT_TRUE(reader.send_text("[\"REQ\",\"big\",{\"limit\":5000}]"));
    ASSERT_TRUE(reader.read(10000).has_value());
    ASSERT_TRUE(reader.send_text("[\"CLOSE\",\"big\"]"));
    ASSERT_TRUE(reader.send_text("[\"REQ\",\"after\",{\"limit\":0}]"));
    size_t big_events = 1;
    expect_stream_ended(reader, &big_events);
    EXPECT_LT(big_events, static_cast<size_t>(EVENT_COUNT));
    EXPECT_EQ(sql_value(relay.db_path(),
                        "SELECT count(*) FROM subscription_events WHERE "
                        "subscription_id = 'big' AND event_type = 'closed'"),
              "1");
}

TEST_F(StreamedAnswers, ReplacingRequestEndsTheEarlierStream) {
    store_events(relay, EVENT_COUNT, 4096);
    ws_test_client reader;
    ASSERT_TRUE(reader.connect(relay.port));
    ASSERT_TRUE(reader.send_text("[\"REQ\",\"big\",{\"limit\":5000}]"));
    ASSERT_TRUE(reader.read(10000).has_value());
    ASSERT_TRUE(reader.send_text("[\"REQ\",\"big\",{\"ids\":[\"" + padded_id(7) + "\"]}]"));
    // One EOSE comes, the replacement's, after its one event and what was queued before.
    const std::vector<std::string> ids = read_answer(reader, "big");
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), padded_id(7));
    EXPECT_LT(ids.size(), static_cast<size_t>(EVENT_COUNT));
    const auto more = reader.read(500);
    EXPECT_FALSE(more.has_value());
}

TEST_F(StreamedAnswers, DisconnectEndsAStream) {
    store_events(relay, EVENT_COUNT, 4096);
    {
        ws_test_client reader;
        ASSERT_TRUE(reader.connect(relay.port));
        ASSERT_TRUE(reader.send_text("[\"REQ\",\"big\",{\"limit\":5000}]"));
        ASSERT_TRUE(reader.read(10000).has_value());
    }
    EXPECT_TRUE(relay.wait_for_output("Removed subscription 'big'", 10000));
    // The relay goes on: another client gets a small answer.
    ws_test_client other;
    ASSERT_TRUE(other.connect(relay.port));
    const auto ids = request_stored_ids(other, "small", "{\"ids\":[\"" + padded_id(1) + "\"]}");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 1u);
    EXPECT_EQ(sql_value(relay.db_path(),
                        "SELECT count(*) FROM subscription_events WHERE "
                        "subscription_id = 'big' AND ended_at IS NOT NULL"),
              "1");
}

}  // namespace
