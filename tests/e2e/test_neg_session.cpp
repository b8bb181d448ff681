// NIP-77 against the real relay: NEG-OPEN, NEG-MSG and NEG-CLOSE reconcile a client's records
// with the stored events its filter matches; a NEG-OPEN replaces an open id; the record bound,
// the idle time-out, another protocol version, malformed messages and the session cap.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "handles.h"
#include "negentropy/negentropy.h"
#include "relay_limits.h"
#include "relay_process.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_hex.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

// A relay started with the lowered limits given as environment variables.
struct neg_relay : relay_test {
    bool start_in_setup() const override { return false; }
    void start_with(int stored, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        ASSERT_TRUE(relay.prepare());
        if (stored > 0) {
            ASSERT_TRUE(sql_store_plain_events(relay.db_path(), stored, 10));
        }
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        const bool started = relay.start();
        for (const auto& [name, value] : env) unsetenv(name.c_str());
        ASSERT_TRUE(started) << relay.output() << relay.errors();
        ASSERT_TRUE(client.connect(relay.port));
    }
    ws_test_client client;
};
using Negentropy = neg_relay;

// The record of stored event i (sql_store_plain_events: id printf('%064d', i), created_at i).
neg_record_t stored_record(int i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064d", i);
    neg_record_t r{static_cast<uint64_t>(i), {}};
    const std::vector<uint8_t> bytes = from_hex(id);
    std::copy(bytes.begin(), bytes.end(), r.id.begin());
    return r;
}

// A record of the client's own, which no stored event has.
neg_record_t own_record(int i) {
    neg_record_t r = stored_record(i);
    r.id[0] = 0xee;
    return r;
}

std::string hex_of(const std::string& raw) {
    return to_hex(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

std::string raw_of(const std::string& hex) {
    const std::vector<uint8_t> bytes = from_hex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// The relay's next message as [type, id, text]; type "" when none came.
struct neg_reply_t {
    std::string type, id, text;
};

neg_reply_t read_reply(ws_test_client& client, int timeout_ms = 5000) {
    const auto m = client.read(timeout_ms);
    if (!m) return {};
    json_ptr parsed(cJSON_Parse(m->c_str()));
    return {json_string_element(parsed.get(), 0), json_string_element(parsed.get(), 1),
            json_string_element(parsed.get(), 2)};
}

std::string neg_open(const std::string& id, const std::string& filter, const std::string& hex) {
    return "[\"NEG-OPEN\",\"" + id + "\"," + filter + ",\"" + hex + "\"]";
}

std::string neg_msg(const std::string& id, const std::string& hex) {
    return "[\"NEG-MSG\",\"" + id + "\",\"" + hex + "\"]";
}

// Reconciles records with the relay under id and filter to the end: the ids each side lacks.
struct sync_outcome_t {
    std::set<neg_id_t> have, need;
    int rounds = 0;
    std::string failure;  // the unexpected reply, if one came
};

sync_outcome_t reconcile(ws_test_client& client, const std::string& id, const std::string& filter,
                         std::vector<neg_record_t> records) {
    neg_sort_records(&records);
    const neg_initiator_t init = {&records, 0};
    sync_outcome_t out;
    std::vector<neg_id_t> have, need;
    std::string message = neg_initiate(init);
    client.send_text(neg_open(id, filter, hex_of(message)));
    while (!message.empty() && ++out.rounds < 100) {
        const neg_reply_t reply = read_reply(client);
        std::string error;
        if (reply.type != "NEG-MSG" || reply.id != id ||
            neg_reconcile(init, raw_of(reply.text), &message, &have, &need, &error) != 0) {
            out.failure = reply.type + " " + reply.text + " " + error;
            return out;
        }
        if (!message.empty()) client.send_text(neg_msg(id, hex_of(message)));
    }
    out.have.insert(have.begin(), have.end());
    out.need.insert(need.begin(), need.end());
    return out;
}

// The first message of a client that holds nothing.
std::string empty_initial() {
    const std::vector<neg_record_t> none;
    return hex_of(neg_initiate({&none, 0}));
}

std::set<neg_id_t> ids_of(const std::vector<neg_record_t>& records) {
    std::set<neg_id_t> ids;
    for (const auto& r : records) ids.insert(r.id);
    return ids;
}

std::vector<neg_record_t> stored_range(int from, int to) {
    std::vector<neg_record_t> records;
    for (int i = from; i < to; ++i) records.push_back(stored_record(i));
    return records;
}

TEST_F(Negentropy, ReconcilesWithTheFilteredStoredEventsThenCloses) {
    start_with(3000);
    struct sync_case_t {
        const char* name;
        const char* filter;
        std::vector<neg_record_t> ours;
        std::vector<neg_record_t> want_have;
        std::vector<neg_record_t> want_need;
    };
    std::vector<neg_record_t> own;
    for (int i = 0; i < 30; ++i) own.push_back(own_record(i * 7));
    std::vector<neg_record_t> mixed = stored_range(0, 2900);
    mixed.insert(mixed.end(), own.begin(), own.end());
    const sync_case_t cases[] = {
        {"client holds nothing", "{}", {}, {}, stored_range(0, 3000)},
        {"equal sets", "{}", stored_range(0, 3000), {}, {}},
        {"a few apart both ways", "{}", mixed, own, stored_range(2900, 3000)},
        {"since and until bound the records",
         R"({"since":1000,"until":1099})",
         stored_range(1000, 1050),
         {},
         stored_range(1050, 1100)},
        {"a filter nothing matches",
         R"({"kinds":[7]})",
         stored_range(0, 5),
         stored_range(0, 5),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sync_outcome_t got = reconcile(client, "sync", c.filter, c.ours);
        ASSERT_EQ(got.failure, "");
        EXPECT_EQ(got.have, ids_of(c.want_have));
        EXPECT_EQ(got.need, ids_of(c.want_need));
    }
    // Closed, the id is no longer open; a NEG-CLOSE has no answer.
    ASSERT_TRUE(client.send_text(R"(["NEG-CLOSE","sync"])"));
    ASSERT_TRUE(client.send_text(neg_msg("sync", "61")));
    const neg_reply_t after = read_reply(client);
    EXPECT_EQ(after.type, "NEG-ERR");
    EXPECT_EQ(after.id, "sync");
    EXPECT_EQ(after.text.rfind("closed: ", 0), 0u) << after.text;
}

TEST_F(Negentropy, OpenOnAnOpenIdReplacesItAndTheCapCountsSessions) {
    start_with(100);
    const std::string empty = empty_initial();
    // Default: 20 sessions a connection, as many as its subscriptions.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.send_text(neg_open("s" + std::to_string(i), "{}", empty)));
        EXPECT_EQ(read_reply(client).type, "NEG-MSG") << i;
    }
    ASSERT_TRUE(client.send_text(neg_open("s20", "{}", empty)));
    const neg_reply_t refused = read_reply(client);
    EXPECT_EQ(refused.type, "NEG-ERR");
    EXPECT_EQ(refused.text.rfind("blocked: ", 0), 0u) << refused.text;
    // A REQ is no session: the subscriptions keep their own count.
    ASSERT_TRUE(client.send_text(R"(["REQ","s20",{"limit":0}])"));
    EXPECT_EQ(read_reply(client).type, "EOSE");

    // s0 reopened over {"until":9} replaces the session over {}: the full reconciliation that
    // follows sees only its ten records, and the cap still has room for it.
    const sync_outcome_t got = reconcile(client, "s0", R"({"until":9})", {});
    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.need, ids_of(stored_range(0, 10)));
    // After a NEG-CLOSE a new id fits again.
    ASSERT_TRUE(client.send_text(R"(["NEG-CLOSE","s1"])"));
    ASSERT_TRUE(client.send_text(neg_open("s21", "{}", empty)));
    EXPECT_EQ(read_reply(client).type, "NEG-MSG");
}

TEST_F(Negentropy, RecordBoundRefusesOneMoreThanTheMaximum) {
    start_with(101, {{"OSTREL_TEST_NEG_MAX_RECORDS", "100"}});
    const std::string empty = empty_initial();
    struct bound_case_t {
        const char* name;
        const char* filter;
        const char* type;
    };
    const bound_case_t cases[] = {
        {"99 records", R"({"until":98})", "NEG-MSG"},
        {"100 records", R"({"until":99})", "NEG-MSG"},
        {"101 records", "{}", "NEG-ERR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send_text(neg_open("b", c.filter, empty)));
        const neg_reply_t reply = read_reply(client);
        EXPECT_EQ(reply.type, c.type) << reply.text;
        if (reply.type == "NEG-ERR") {
            EXPECT_EQ(reply.text.rfind("blocked: ", 0), 0u) << reply.text;
            EXPECT_NE(reply.text.find("100"), std::string::npos) << reply.text;
        }
    }
    // The refused open replaced the open "b" and left nothing: a NEG-MSG finds no session.
    ASSERT_TRUE(client.send_text(neg_msg("b", "61")));
    EXPECT_EQ(read_reply(client).type, "NEG-ERR");
}

// All sessions together hold at most the total: one that would pass it is refused until another
// ends.
TEST_F(Negentropy, TotalRecordBoundRefusesTheSessionThatWouldPassIt) {
    start_with(101, {{"OSTREL_TEST_NEG_MAX_RECORDS", "100"},
                     {"OSTREL_TEST_NEG_MAX_TOTAL_RECORDS", "150"}});
    struct total_case_t {
        const char* name;
        std::string message;
        const char* type;
    };
    const total_case_t cases[] = {
        {"100 held", neg_open("a", R"({"until":99})", empty_initial()), "NEG-MSG"},
        {"150 held: at the bound", neg_open("b", R"({"until":49})", empty_initial()), "NEG-MSG"},
        {"151 would pass it", neg_open("c", R"({"since":100})", empty_initial()), "NEG-ERR"},
        {"an empty session still fits", neg_open("d", R"({"kinds":[7]})", empty_initial()),
         "NEG-MSG"},
        {"a closed session makes room", R"(["NEG-CLOSE","a"])", ""},
        {"then it fits", neg_open("c", R"({"since":100})", empty_initial()), "NEG-MSG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send_text(c.message));
        if (c.type[0] == '\0') continue;
        const neg_reply_t reply = read_reply(client);
        EXPECT_EQ(reply.type, c.type) << reply.text;
        if (reply.type == "NEG-ERR") {
            EXPECT_EQ(reply.text.rfind("blocked: the relay holds too many", 0), 0u) << reply.text;
        }
    }
}

// The compiled bound: its records load within the stored query's work budget (else a client would
// get the budget's error, not the maximum), and one more is refused naming it.
TEST_F(Negentropy, CompiledRecordBoundLoadsWithinTheWorkBudget) {
    const int max = static_cast<int>(NEG_MAX_RECORDS);
    start_with(max + 1);
    const std::string until_max = "{\"until\":" + std::to_string(max - 1) + "}";
    ASSERT_TRUE(client.send_text(neg_open("all", until_max, empty_initial())));
    EXPECT_EQ(read_reply(client, 30000).type, "NEG-MSG");
    for (const char* filter : {"{}", R"({"kinds":[1]})"}) {
        SCOPED_TRACE(filter);
        ASSERT_TRUE(client.send_text(neg_open("all", filter, empty_initial())));
        const neg_reply_t reply = read_reply(client, 30000);
        EXPECT_EQ(reply.type, "NEG-ERR");
        EXPECT_EQ(reply.text.rfind("blocked: more than " + std::to_string(max), 0), 0u)
            << reply.text;
    }
}

TEST_F(Negentropy, IdleSessionIsClosedAfterTheTimeOut) {
    start_with(10, {{"OSTREL_TEST_NEG_IDLE_TIMEOUT_SECONDS", "1"}});
    const std::string empty = empty_initial();
    ASSERT_TRUE(client.send_text(neg_open("idle", "{}", empty)));
    EXPECT_EQ(read_reply(client).type, "NEG-MSG");
    const neg_reply_t closed = read_reply(client, 10000);
    EXPECT_EQ(closed.type, "NEG-ERR");
    EXPECT_EQ(closed.id, "idle");
    EXPECT_EQ(closed.text.rfind("closed: ", 0), 0u) << closed.text;
    ASSERT_TRUE(client.send_text(neg_msg("idle", "61")));
    const neg_reply_t gone = read_reply(client);
    EXPECT_EQ(gone.type, "NEG-ERR");
    EXPECT_EQ(gone.text, "closed: no open negentropy session with this id");
}

TEST_F(Negentropy, AnotherVersionGetsOurVersionByteAndKeepsNoSession) {
    start_with(10);
    ASSERT_TRUE(client.send_text(neg_open("v", "{}", "62")));
    const neg_reply_t reply = read_reply(client);
    EXPECT_EQ(reply.type, "NEG-MSG");
    EXPECT_EQ(reply.text, "61");
    ASSERT_TRUE(client.send_text(neg_msg("v", "61")));
    EXPECT_EQ(read_reply(client).type, "NEG-ERR");
}

TEST_F(Negentropy, MalformedMessagesAreRefusedWithNegErr) {
    start_with(10);
    const std::string empty = empty_initial();
    struct bad_case_t {
        const char* name;
        std::string message;
        const char* prefix;
    };
    const bad_case_t cases[] = {
        {"odd hex", neg_open("m", "{}", "610"), "invalid: "},
        {"not hex", neg_open("m", "{}", "6g"), "invalid: "},
        {"empty message", neg_open("m", "{}", ""), "invalid: "},
        {"message not a string", R"(["NEG-OPEN","m",{},97])", "invalid: "},
        {"filter not an object", neg_open("m", "[]", empty), "invalid: "},
        {"unknown range mode", neg_open("m", "{}", "61000003"), "invalid: "},
        {"truncated id list", neg_open("m", "{}", "6100000205"), "invalid: "},
        {"id too long", neg_open(std::string(65, 'x'), "{}", empty), "error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send_text(c.message));
        const neg_reply_t reply = read_reply(client);
        EXPECT_EQ(reply.type, "NEG-ERR");
        EXPECT_EQ(reply.text.rfind(c.prefix, 0), 0u) << reply.text;
    }
    // A malformed NEG-MSG ends its session: the next one finds none.
    ASSERT_TRUE(client.send_text(neg_open("m", "{}", empty)));
    EXPECT_EQ(read_reply(client).type, "NEG-MSG");
    ASSERT_TRUE(client.send_text(neg_msg("m", "zz")));
    const neg_reply_t bad = read_reply(client);
    EXPECT_EQ(bad.type, "NEG-ERR");
    EXPECT_EQ(bad.text.rfind("invalid: ", 0), 0u) << bad.text;
    ASSERT_TRUE(client.send_text(neg_msg("m", "61")));
    const neg_reply_t gone = read_reply(client);
    EXPECT_EQ(gone.text, "closed: no open negentropy session with this id");
}

}  // namespace
