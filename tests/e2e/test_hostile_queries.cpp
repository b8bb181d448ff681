// Stored queries shaped to cost the most, against the real relay over 20,000 stored events
// (each tagged ["t","nostr"] and with a tag "p" of its own): a long tag list beside another
// tag, empty prefixes, hundreds of filters, the empty filter, two hundred kinds, a filter past
// the value limit. Each gets its whole answer (or its CLOSED), and a second client's one-id REQ
// sent right after it is answered at once meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_test.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

constexpr int STORED_EVENTS = 20000;

// 20,000 events with random ids and keys, created_at in a narrow range (many share one),
// with their tag rows.
constexpr const char* SEED_SQL =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
    "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, sig, tags) "
    "SELECT lower(hex(randomblob(32))), lower(hex(randomblob(32))), 1700000000 + i % 500, 1, "
    "'regular', 'hello', lower(hex(randomblob(64))), "
    "'[[\"t\",\"nostr\"],[\"p\",\"' || lower(hex(randomblob(32))) || '\"]]' FROM n;"
    "INSERT INTO event_tags (name, value, created_at, event_seq) "
    "SELECT 't', 'nostr', created_at, seq FROM events;"
    "INSERT INTO event_tags (name, value, created_at, event_seq) "
    "SELECT 'p', json_extract(tags, '$[1][1]'), created_at, seq FROM events;";

struct HostileQueries : relay_test {
    bool start_in_setup() const override { return false; }
    void SetUp() override {
        ASSERT_TRUE(relay.prepare());
        std::string error;
        ASSERT_TRUE(sql_exec(relay.db_path(), SEED_SQL, &error)) << error;
        ASSERT_TRUE(relay.start()) << relay.output() << relay.errors();
    }
};

std::string hex_value(int i) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", i);
    return text;
}

// The messages of an answer up to its EOSE or CLOSED.
std::vector<std::string> read_answer(ws_test_client& client) {
    std::vector<std::string> messages;
    while (auto m = client.read(30000)) {
        messages.push_back(*m);
        if (m->rfind("[\"EOSE\"", 0) == 0 || m->rfind("[\"CLOSED\"", 0) == 0) break;
    }
    return messages;
}

TEST_F(HostileQueries, EachShapeIsAnsweredAndAnotherClientIsServedMeanwhile) {
    const std::string some_id =
        sql_value(relay.db_path(), "SELECT id FROM events ORDER BY seq LIMIT 1 OFFSET 777");
    std::string p_list;  // three stored p values among 1500
    for (int offset : {10, 5000, 19000}) {
        p_list += "\"" +
                  sql_value(relay.db_path(),
                            "SELECT value FROM event_tags WHERE name = 'p' ORDER BY event_seq "
                            "LIMIT 1 OFFSET " +
                                std::to_string(offset)) +
                  "\",";
    }
    for (int i = 0; i < 1497; ++i) p_list += "\"" + hex_value(i) + "\"" + (i < 1496 ? "," : "");
    std::string kinds, many_filters, many_values;
    for (int k = 1; k <= 200; ++k) kinds += (k > 1 ? "," : "") + std::to_string(k);
    for (int i = 0; i < 600; ++i) many_filters += ",{\"limit\":1}";
    for (int i = 0; i <= 2000; ++i) many_values += (i > 0 ? "," : "") + std::to_string(i);
    struct shape_t {
        const char* name;
        std::string filters;
        size_t events;    // EVENT messages of the answer
        const char* end;  // how it ends
    };
    const shape_t SHAPES[] = {
        {"a tag beside 1500 values of another", R"({"#t":["nostr"],"#p":[)" + p_list + "]}", 3,
         "[\"EOSE\""},
        {"the empty author prefix", R"({"authors":[""]})", 500, "[\"EOSE\""},
        {"the empty id prefix", R"({"ids":[""]})", 500, "[\"EOSE\""},
        {"six hundred filters", many_filters.substr(1), 1, "[\"EOSE\""},
        {"the empty filter", "{}", 500, "[\"EOSE\""},
        {"two hundred kinds", R"({"kinds":[)" + kinds + R"(],"limit":3})", 3, "[\"EOSE\""},
        {"more values than a filter may hold", R"({"kinds":[)" + many_values + "]}", 0,
         "[\"CLOSED\", \"hostile\", \"invalid: a filter holds more than 2000 values\"]"},
    };
    ws_test_client hostile, other;
    ASSERT_TRUE(hostile.connect(relay.port));
    ASSERT_TRUE(other.connect(relay.port));
    for (const auto& s : SHAPES) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(hostile.send_text("[\"REQ\",\"hostile\"," + s.filters + "]"));
        ASSERT_TRUE(other.send_text("[\"REQ\",\"one\",{\"ids\":[\"" + some_id + "\"]}]"));
        const auto first = other.read(5000);
        ASSERT_TRUE(first.has_value());
        EXPECT_NE(first->find(some_id), std::string::npos) << *first;
        EXPECT_EQ(other.read(5000).value_or(""), "[\"EOSE\", \"one\"]");
        const std::vector<std::string> answer = read_answer(hostile);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.size() - 1, s.events);
        EXPECT_EQ(answer.back().rfind(s.end, 0), 0u) << answer.back();
        ASSERT_TRUE(other.send_text(R"(["CLOSE","one"])"));
    }
}

}  // namespace
