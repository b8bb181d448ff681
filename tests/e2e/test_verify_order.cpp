// Events verified on the relay's pool of threads, seen from its clients: every connection's
// messages are answered in the order they were sent (an EVENT, then a REQ that must see it,
// then another EVENT, then a CLOSE), whatever is refused in the middle and however many
// connections publish at once; reading a connection that has too much waiting stops and starts
// again without losing anything; and a shutdown answers every EVENT the relay had read.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_signer.h"
#include "handles.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

constexpr int CONNECTIONS = 8;

// One answer a client waits for: an OK (for id, accepted, with message), a stored EVENT of
// subscription sub holding id, or the EOSE of sub.
struct expected_t {
    std::string type;
    std::string sub;
    std::string id;
    bool accepted = false;
    std::string message;
};

// What the second EVENT of a round is: a valid event, or one refused (or answered as a
// duplicate) in the middle of the connection's stream, each through another path.
struct middle_case_t {
    const char* name;
    bool accepted;
    const char* message;
};
constexpr middle_case_t MIDDLE_CASES[] = {
    {"valid", true, ""},
    {"bad signature", false, "invalid: bad signature"},
    {"missing sig", false, "invalid: missing sig"},
    {"not JSON", false, "invalid: event is not valid JSON"},
    {"too large", false, "invalid: event is larger than 131072 bytes"},
    {"escaped NUL", false, "invalid: NUL characters are not supported"},
    {"duplicate of the first", true, "duplicate: already have this event"},
};
constexpr int CASE_COUNT = sizeof MIDDLE_CASES / sizeof MIDDLE_CASES[0];

// The script of one connection: the messages to send and the answers they must bring, in order.
struct script_t {
    std::vector<std::string> messages;
    std::vector<expected_t> answers;
    std::vector<std::string> stored_ids;  // the events that must be in the database afterwards
};

test_event_t round_event(int connection, int round, int which) {
    test_event_t e;
    e.created_at = 1700000000 + connection * 1000 + round * 2 + which;
    e.content = "c" + std::to_string(connection) + " r" + std::to_string(round) + " e" +
                std::to_string(which);
    return e;
}

// The text of the second EVENT message of a round, for case c; *id is the id its OK names.
std::string middle_message(const test_signer_t& signer, const middle_case_t& c, int connection,
                           int round, const std::string& first, std::string* id) {
    test_event_t e = round_event(connection, round, 1);
    const std::string name = c.name;
    if (name == "too large") e.content = std::string(140 * 1024, 'x');
    std::string event = sign_test_event(signer, e);
    if (name == "duplicate of the first") event = first;
    if (name == "bad signature") {
        const std::string sig = json_string_member(event, "sig");
        const std::string flipped =
            "\"" + sig.substr(0, 127) + (sig[127] == '0' ? "1" : "0") + "\"";
        event = json_with_member(event, "sig", flipped.c_str());
    }
    if (name == "missing sig") event = json_with_member(event, "sig", nullptr);
    if (name == "escaped NUL") event.replace(event.find("\"content\":\"") + 11, 0, "\\u0000");
    *id = json_string_member(event, "id");
    std::string message = "[\"EVENT\"," + event + "]";
    if (name == "not JSON") message.pop_back();  // no closing bracket
    return message;
}

// Rounds of EVENT, REQ for that event's id, a second EVENT (the middle case of the round),
// CLOSE; the REQ's answer must list the first event, and the OKs come in the order sent.
script_t make_script(int connection, int rounds) {
    const test_signer_t signer = make_test_signer(static_cast<uint8_t>(connection + 1));
    script_t s;
    for (int round = 0; round < rounds; ++round) {
        const middle_case_t& c = MIDDLE_CASES[(round + connection) % CASE_COUNT];
        const std::string first = sign_test_event(signer, round_event(connection, round, 0));
        const std::string first_id = json_string_member(first, "id");
        const std::string sub = "s" + std::to_string(connection) + "_" + std::to_string(round);
        std::string middle_id;
        const std::string middle = middle_message(signer, c, connection, round, first, &middle_id);
        s.messages.push_back("[\"EVENT\"," + first + "]");
        s.messages.push_back("[\"REQ\",\"" + sub + "\",{\"ids\":[\"" + first_id + "\"]}]");
        s.messages.push_back(middle);
        s.messages.push_back("[\"CLOSE\",\"" + sub + "\"]");
        s.answers.push_back({"OK", "", first_id, true, ""});
        s.answers.push_back({"EVENT", sub, first_id, false, ""});
        s.answers.push_back({"EOSE", sub, "", false, ""});
        s.answers.push_back({"OK", "", middle_id, c.accepted, c.message});
        s.stored_ids.push_back(first_id);
        if (std::string(c.name) == "valid") s.stored_ids.push_back(middle_id);
    }
    return s;
}

// An empty string when message is the answer expected, else what differs.
std::string compare_answer(const std::string& message, const expected_t& want) {
    json_ptr got(cJSON_Parse(message.c_str()));
    const std::string type = json_string_element(got.get(), 0);
    std::string id, sub;
    bool accepted = false;
    std::string text;
    if (type == "OK") {
        id = json_string_element(got.get(), 1);
        accepted = cJSON_IsTrue(cJSON_GetArrayItem(got.get(), 2));
        text = json_string_element(got.get(), 3);
    } else if (type == "EVENT") {
        sub = json_string_element(got.get(), 1);
        id = json_string_member(cJSON_GetArrayItem(got.get(), 2), "id");
    } else {
        sub = json_string_element(got.get(), 1);
    }
    const bool same = type == want.type && sub == want.sub && id == want.id &&
                      (type != "OK" || (accepted == want.accepted && text == want.message));
    return same ? ""
                : "got " + message + ", wanted " + want.type + " " + want.sub + " " + want.id +
                      " " + want.message;
}

// Sends the whole script at once, then reads its answers; the first one out of order (or
// missing) is returned, "" when all came in order.
std::string run_script(ws_test_client& client, const script_t& s) {
    for (const std::string& m : s.messages) {
        if (!client.send_text(m)) return "send failed";
    }
    for (size_t i = 0; i < s.answers.size(); ++i) {
        const auto message = client.read(20000);
        if (!message) return "answer " + std::to_string(i) + " did not come";
        const std::string wrong = compare_answer(*message, s.answers[i]);
        if (!wrong.empty()) return "answer " + std::to_string(i) + ": " + wrong;
    }
    return "";
}

// Starts relay with the given arguments after its port, and variables of the environment.
bool start_relay_with(relay_process& relay, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
    relay.port = find_free_port();
    std::vector<std::string> all = {"-p", std::to_string(relay.port)};
    all.insert(all.end(), args.begin(), args.end());
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const bool started = relay.start(all);
    for (const auto& [name, value] : env) unsetenv(name.c_str());
    return started;
}

struct verify_relay : relay_test {
    bool start_in_setup() const override { return false; }
    void start_with(const std::vector<std::string>& args) {
        ASSERT_TRUE(start_relay_with(relay, args)) << relay.output() << relay.errors();
    }
};

size_t stored_count(const relay_process& relay, const std::vector<std::string>& ids) {
    size_t found = 0;
    for (const std::string& id : ids) {
        if (sql_value(relay.db_path(), "SELECT count(*) FROM events WHERE id = '" + id + "'") ==
            "1")
            ++found;
    }
    return found;
}

struct setup_case_t {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

using VerifyOrder = verify_relay;

// Eight connections each pipeline 21 rounds (three of every middle case) at once. With a pool,
// with one thread whose queue stays long, with reading stopped whenever two messages of a
// connection wait, and with no pool, every connection gets its answers in its own order.
TEST_F(VerifyOrder, EachConnectionIsAnsweredInItsOrderUnderLoad) {
    const setup_case_t setups[] = {
        {"pool of 4", {"--verify-threads", "4"}, {}},
        {"one thread, reading stopped at 2 waiting",
         {"--verify-threads", "1"},
         {{"OSTREL_TEST_PENDING_MESSAGES_PER_CONNECTION", "2"}}},
        {"no pool", {"--verify-threads", "0"}, {}},
    };
    for (const setup_case_t& setup : setups) {
        SCOPED_TRACE(setup.name);
        relay_process r;
        ASSERT_TRUE(start_relay_with(r, setup.args, setup.env)) << r.output() << r.errors();
        std::vector<script_t> scripts;
        for (int c = 0; c < CONNECTIONS; ++c) scripts.push_back(make_script(c, 3 * CASE_COUNT));
        std::vector<ws_test_client> clients(CONNECTIONS);
        for (auto& client : clients) ASSERT_TRUE(client.connect(r.port));
        std::vector<std::string> failures(CONNECTIONS);
        std::vector<std::thread> threads;
        for (int c = 0; c < CONNECTIONS; ++c)
            threads.emplace_back([&, c] { failures[c] = run_script(clients[c], scripts[c]); });
        for (auto& t : threads) t.join();
        for (int c = 0; c < CONNECTIONS; ++c) {
            EXPECT_EQ(failures[c], "") << "connection " << c;
            EXPECT_EQ(stored_count(r, scripts[c].stored_ids), scripts[c].stored_ids.size());
        }
        EXPECT_EQ(r.stop(SIGINT), 0);
        if (HasFailure()) {
            std::cerr << "relay log:\n" << r.output() << r.errors();
            return;
        }
    }
}

// A connection that closes with its events still in the pool leaves them to come back to a
// record that is gone: the relay frees them then, and goes on serving the others.
TEST_F(VerifyOrder, ConnectionClosedWithEventsInThePoolLeavesTheOthersServed) {
    start_with({"--verify-threads", "1"});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ws_test_client leaving;
        ASSERT_TRUE(leaving.connect(relay.port));
        for (const std::string& m : make_script(round, 40).messages) leaving.send_text(m);
        leaving.close();
    }
    ws_test_client staying;
    ASSERT_TRUE(staying.connect(relay.port));
    EXPECT_EQ(run_script(staying, make_script(CONNECTIONS, 2 * CASE_COUNT)), "");
}

// The relay is stopped (SIGSTOP) while eight connections send 100 events each, goes on (SIGCONT)
// and gets SIGINT once it has read some: its one verification thread then holds hundreds of
// events, of connections that may have had no answer yet. Every EVENT the relay read (each logs
// "Received WebSocket message") gets its OK before the close frame, and each OK true names an event
// that is in the database.
TEST_F(VerifyOrder, ShutdownAnswersEveryEventItRead) {
    start_with({"--verify-threads", "1"});
    constexpr int EVENTS = 100;
    std::vector<ws_test_client> clients(CONNECTIONS);
    std::vector<std::vector<std::string>> ids(CONNECTIONS);
    for (auto& client : clients) ASSERT_TRUE(client.connect(relay.port));
    ASSERT_EQ(kill(relay.pid, SIGSTOP), 0);
    for (int c = 0; c < CONNECTIONS; ++c) {
        const test_signer_t signer = make_test_signer(static_cast<uint8_t>(c + 1));
        for (int i = 0; i < EVENTS; ++i) {
            const std::string event = sign_test_event(signer, round_event(c, i, 0));
            ids[c].push_back(json_string_member(event, "id"));
            ASSERT_TRUE(clients[c].send_text("[\"EVENT\"," + event + "]"));
        }
    }
    ASSERT_EQ(kill(relay.pid, SIGCONT), 0);
    ASSERT_TRUE(relay.wait_for_output("Received WebSocket message"));
    ASSERT_EQ(kill(relay.pid, SIGINT), 0);
    std::thread stopping([&] { EXPECT_EQ(relay.stop(SIGINT), 0); });  // waits for the exit
    std::atomic<size_t> answered{0};
    std::vector<std::string> failures(CONNECTIONS);
    std::vector<std::vector<std::string>> accepted(CONNECTIONS);
    std::vector<std::thread> readers;
    for (int c = 0; c < CONNECTIONS; ++c) {
        readers.emplace_back([&, c] {
            size_t next = 0;
            while (const auto message = clients[c].read(10000)) {
                const expected_t want = {"OK", "", next < ids[c].size() ? ids[c][next] : "", true,
                                         ""};
                const std::string wrong = compare_answer(*message, want);
                if (!wrong.empty() && failures[c].empty()) failures[c] = wrong;
                accepted[c].push_back(want.id);
                ++next;
                ++answered;
            }
            if (clients[c].close_code() != 1001) failures[c] += " closed without 1001";
        });
    }
    for (auto& t : readers) t.join();
    stopping.join();
    EXPECT_GE(answered.load(), static_cast<size_t>(CONNECTIONS));
    for (int c = 0; c < CONNECTIONS; ++c) {
        EXPECT_EQ(failures[c], "") << "connection " << c;
        EXPECT_EQ(stored_count(relay, accepted[c]), accepted[c].size());
    }
    EXPECT_EQ(answered.load(), count_occurrences(relay.output(), "Received WebSocket message"));
}

}  // namespace
