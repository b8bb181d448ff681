// `ostrel export` against the database of a running relay: every stored event as compact
// NIP-01 JSON, one per line, oldest first, the time and kind selections, and bad options.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "event_signer.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "ws_test_client.h"

namespace {

using Export = relay_test;

// Published out of time order, with the texts that stress the printer: escapes, a control
// character, non-ASCII text, nested tags.
std::vector<test_event_t> sample_events() {
    std::vector<test_event_t> events(5);
    events[0] = {1700000300, 1, "[[\"t\",\"harbour\"]]", "plain"};
    events[1] = {1700000100, 7, "[]", "+"};
    events[2] = {
        1700000500, 30023, "[[\"d\",\"note\"],[\"e\",\"x\",\"wss://r\"]]",
        "quote \" backslash \\ newline \n tab \t bell \x07 \xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x8a"};
    events[3] = {1700000200, 1, "[]", "second oldest"};
    events[4] = {1700000400, 7, "[[\"p\",\"abc\"]]", "-"};
    return events;
}

// The signed texts as export writes them: one per line, in the order given.
std::string lines_of(const std::vector<std::pair<int64_t, std::string>>& by_time) {
    std::string lines;
    for (const auto& [time, text] : by_time) lines += text + "\n";
    return lines;
}

TEST_F(Export, WritesStoredEventsOldestFirstWhileTheRelayRuns) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    const test_signer_t signer = make_test_signer(3);
    std::vector<std::pair<int64_t, std::string>> signed_events;
    for (const test_event_t& event : sample_events()) {
        const std::string text = sign_test_event(signer, event);
        ASSERT_TRUE(publish_event(client, text).accepted);
        signed_events.push_back({event.created_at, text});
    }
    std::sort(signed_events.begin(), signed_events.end());

    struct select_case_t {
        const char* name;
        std::vector<std::string> args;
        std::vector<size_t> rows;  // indexes into signed_events (oldest first)
    };
    // Oldest first the sample is: 100 kind 7, 200 kind 1, 300 kind 1, 400 kind 7, 500 kind 30023.
    const select_case_t cases[] = {
        {"every event", {}, {0, 1, 2, 3, 4}},
        {"since, inclusive", {"--since", "1700000300"}, {2, 3, 4}},
        {"until, inclusive", {"--until", "1700000200"}, {0, 1}},
        {"since and until", {"--since", "1700000200", "--until", "1700000400"}, {1, 2, 3}},
        {"one kind", {"--kinds", "7"}, {0, 3}},
        {"kinds and since", {"--kinds", "1,30023", "--since", "1700000250"}, {2, 4}},
        {"a range with nothing", {"--since", "1800000000"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"export", "--db", "db/ostrel.db"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(run_relay_to_exit(relay.dir, args, &out, &err), 0) << err;
        std::vector<std::pair<int64_t, std::string>> wanted;
        for (size_t row : c.rows) wanted.push_back(signed_events[row]);
        EXPECT_EQ(out, lines_of(wanted));
    }
    // The relay went on storing throughout; a later export holds the new event last.
    test_event_t newest = {1700000600, 1, "[]", "after the exports"};
    const std::string text = sign_test_event(signer, newest);
    ASSERT_TRUE(publish_event(client, text).accepted);
    signed_events.push_back({newest.created_at, text});
    std::string out;
    EXPECT_EQ(run_relay_to_exit(relay.dir, {"export"}, &out), 0);
    EXPECT_EQ(out, lines_of(signed_events));
}

TEST(ExportOptions, BadOptionsWriteNothingAndExitOne) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    struct bad_case_t {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    const bad_case_t cases[] = {
        {"unknown option",
         {"--limit", "3"},
         "ostrel export: unknown argument (usage: ostrel export [--db PATH] [--since T] "
         "[--until T] [--kinds LIST])\n"},
        {"missing value", {"--since"}, "ostrel export: option requires a value\n"},
        {"time not a number", {"--since", "yesterday"}, "ostrel export: invalid option value\n"},
        {"negative time", {"--until", "-1"}, "ostrel export: invalid option value\n"},
        {"kind not a number", {"--kinds", "1,x"}, "ostrel export: invalid option value\n"},
        {"empty kind", {"--kinds", "1,,7"}, "ostrel export: invalid option value\n"},
        {"kind past 65535", {"--kinds", "65536"}, "ostrel export: invalid option value\n"},
        {"no database",
         {"--db", "missing/none.db"},
         "ostrel export: cannot open missing/none.db: unable to open database file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(run_relay_to_exit(relay.dir, args, &out, &err), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, c.error);
    }
}

}  // namespace
