// `ostrel import`: the round trip export, import into an empty database, export again gives the
// same bytes; every invalid line is reported with its number and the relay's OK reason; the
// event rules of the configuration apply; a relay running on the same file goes on answering
// OK true throughout; bad uses exit 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_signer.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

using Import = relay_test;

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory holding db/ostrel.db made from the schema and nothing else.
struct empty_relay_dir_t {
    relay_process relay;  // never started: it owns and removes the directory
    bool prepare() { return relay.prepare(); }
    const std::string& dir() const { return relay.dir; }
};

// Where the value of the event text's member begins and ends (the texts of these tests hold no
// escaped quotes).
std::pair<size_t, size_t> member_value(const std::string& event, const std::string& member) {
    const std::string key = "\"" + member + "\":";
    const size_t start = event.find(key) + key.size();
    size_t end = start;
    if (event[start] == '"') {
        end = event.find('"', start + 1) + 1;
    } else {
        while (event[end] != ',' && event[end] != '}') ++end;
    }
    return {start, end};
}

// The event's text with one member's value replaced by the given JSON text.
std::string with_member(const std::string& event, const std::string& member,
                        const std::string& value) {
    const auto [start, end] = member_value(event, member);
    return event.substr(0, start) + value + event.substr(end);
}

// The event's text without one member (not its last).
std::string without_member(const std::string& event, const std::string& member) {
    const size_t name = event.find("\"" + member + "\":");
    const size_t end = member_value(event, member).second;
    return event.substr(0, name) + event.substr(end + 1);
}

struct invalid_line_t {
    const char* name;
    std::string text;
    const char* reason;
};

// Lines the relay would refuse, each with the reason of its OK false.
std::vector<invalid_line_t> invalid_lines(const test_signer_t& signer) {
    const std::string good = sign_test_event(signer, {1700000900, 1, "[]", "to be spoiled"});
    std::string flipped_sig = good;
    const size_t sig_at = flipped_sig.find("\"sig\":\"") + 7;
    flipped_sig[sig_at] = flipped_sig[sig_at] == '0' ? '1' : '0';
    return {
        {"not JSON", "{\"id\":", "invalid: event is not valid JSON"},
        {"not UTF-8", "{\"content\":\"\xff\"}", "invalid: event is not valid JSON"},
        {"an array", "[\"EVENT\",{}]", "invalid: line is not a JSON object"},
        {"a number", "42", "invalid: line is not a JSON object"},
        {"no pubkey", without_member(good, "pubkey"), "invalid: missing pubkey"},
        {"no id", without_member(good, "id"), "invalid: missing id"},
        {"content changed", with_member(good, "content", "\"spoiled\""),
         "invalid: event id does not match"},
        {"bad signature", flipped_sig, "invalid: bad signature"},
        {"kind a string", with_member(good, "kind", "\"1\""), "invalid: kind must be a number"},
        {"escaped NUL", with_member(good, "content", "\"a\\u0000b\""),
         "invalid: NUL characters are not supported"},
    };
}

// Published out of time order, with the texts that stress the printer and the parser.
std::vector<test_event_t> sample_events() {
    return {
        {1700000300, 1, "[[\"t\",\"harbour\"]]", "plain"},
        {1700000100, 7, "[]", "+"},
        {1700000500, 30023, "[[\"d\",\"note\"],[\"e\",\"x\",\"wss://r\"]]",
         "quote \" backslash \\ newline \n tab \t bell \x07 \xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x8a"},
        {1700000200, 1, "[]", "second oldest"},
        {1700000400, 0, "[[\"p\",\"abc\"]]", "{\"name\":\"x\"}"},
    };
}

struct run_t {
    int status;
    std::string out, err;
};

run_t run_ostrel(const std::string& dir, const std::vector<std::string>& args) {
    run_t run;
    run.status = run_relay_to_exit(dir, args, &run.out, &run.err);
    return run;
}

std::string summary(int read, int stored, int duplicate, int invalid) {
    return "ostrel import: " + std::to_string(read) + " read, " + std::to_string(stored) +
           " stored, " + std::to_string(duplicate) + " duplicate, " + std::to_string(invalid) +
           " invalid\n";
}

TEST_F(Import, RoundTripGivesTheSameExportAndReportsEachInvalidLine) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    const test_signer_t signer = make_test_signer(4);
    for (const test_event_t& event : sample_events())
        ASSERT_TRUE(publish_event(client, sign_test_event(signer, event)).accepted);
    const run_t exported = run_ostrel(relay.dir, {"export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    ASSERT_EQ(count_occurrences(exported.out, "\n"), sample_events().size());

    // The export's lines with the invalid ones, a blank line and a repeated event among them.
    std::vector<std::string> lines;
    std::istringstream stored(exported.out);
    for (std::string line; std::getline(stored, line);) lines.push_back(line);
    std::string input;
    std::string expected_err;
    int number = 0;
    const std::vector<invalid_line_t> invalid = invalid_lines(signer);
    for (size_t i = 0; i < invalid.size(); ++i) {
        if (i < lines.size()) {
            input += lines[i] + "\n";
            ++number;
        }
        input += invalid[i].text + "\n";
        expected_err +=
            "ostrel import: line " + std::to_string(++number) + ": " + invalid[i].reason + "\n";
    }
    input += "\n" + lines[0] + "\r\n";  // a blank line, then a repeat with a CRLF ending
    empty_relay_dir_t target;
    ASSERT_TRUE(target.prepare());
    write_file(target.dir() + "/events.jsonl", input);

    const run_t imported = run_ostrel(target.dir(), {"import", "events.jsonl"});
    EXPECT_EQ(imported.status, 2);
    EXPECT_EQ(imported.err, expected_err);
    EXPECT_EQ(imported.out,
              summary(static_cast<int>(lines.size() + invalid.size() + 1),
                      static_cast<int>(lines.size()), 1, static_cast<int>(invalid.size())));
    const run_t again = run_ostrel(target.dir(), {"export"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, exported.out);

    // The export itself imports cleanly: every line a duplicate now, exit 0.
    write_file(target.dir() + "/export.jsonl", exported.out);
    const run_t repeated = run_ostrel(target.dir(), {"import", "export.jsonl"});
    EXPECT_EQ(repeated.status, 0) << repeated.err;
    EXPECT_EQ(repeated.err, "");
    const int n = static_cast<int>(lines.size());
    EXPECT_EQ(repeated.out, summary(n, 0, n, 0));
}

TEST(ImportInput, ReadsStandardInputAndTheTagRowsOfEachEvent) {
    empty_relay_dir_t target;
    ASSERT_TRUE(target.prepare());
    const test_signer_t signer = make_test_signer(5);
    std::string input;
    for (int i = 0; i < 3; ++i)
        input += sign_test_event(signer, {1700000000 + i, 1,
                                          "[[\"t\",\"tag" + std::to_string(i) + "\"]]", "note"}) +
                 "\n";
    write_file(target.dir() + "/in.jsonl", input);
    const std::string command =
        "cd '" + target.dir() + "' && '" OSTREL_BINARY "' import - < in.jsonl > run.out 2> run.err";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(target.dir() + "/run.err");
    EXPECT_EQ(read_file(target.dir() + "/run.out"), summary(3, 3, 0, 0));
    // Stored through the relay's own insert: the tag rows are there for REQ's tag filters.
    EXPECT_EQ(sql_value(target.relay.db_path(), "SELECT count(*) FROM event_tags WHERE name = 't'"),
              "3");
}

TEST(ImportInput, ReportsTheFirstTwentyInvalidLinesThenACount) {
    empty_relay_dir_t target;
    ASSERT_TRUE(target.prepare());
    std::string input;
    for (int i = 0; i < 25; ++i) input += "not json\n";
    write_file(target.dir() + "/in.jsonl", input);
    const run_t run = run_ostrel(target.dir(), {"import", "in.jsonl"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(count_occurrences(run.err, ": invalid: event is not valid JSON\n"), 20u);
    EXPECT_NE(run.err.find("ostrel import: line 20: "), std::string::npos);
    EXPECT_EQ(run.err.find("ostrel import: line 21: "), std::string::npos);
    EXPECT_NE(run.err.find("ostrel import: 5 more invalid lines not shown\n"), std::string::npos);
    EXPECT_EQ(run.out, summary(25, 0, 0, 25));
}

// A signed event whose line is exactly length bytes long (content padded with 'x').
std::string event_of_length(const test_signer_t& signer, size_t length, int64_t created_at) {
    test_event_t event = {created_at, 1, "[]", ""};
    const size_t bare = sign_test_event(signer, event).size();
    event.content = std::string(length - bare, 'x');
    return sign_test_event(signer, event);
}

TEST(ImportRules, TheConfigurationsLimitsAndRulesApply) {
    empty_relay_dir_t target;
    ASSERT_TRUE(target.prepare());
    write_file(target.dir() + "/rules.toml",
               "[limits]\nmax_message_length = 1024\n[rules]\nreplaceable = true\n");
    const test_signer_t signer = make_test_signer(6);
    // The smallest message carrying a line is ["EVENT",line]: 10 bytes more than the line.
    const std::string fits = event_of_length(signer, 1014, 1700000001);
    const std::string too_large = event_of_length(signer, 1015, 1700000002);
    ASSERT_EQ(fits.size(), 1014u);
    ASSERT_EQ(too_large.size(), 1015u);
    const std::string newer = sign_test_event(signer, {1700000200, 0, "[]", "{\"v\":2}"});
    const std::string older = sign_test_event(signer, {1700000100, 0, "[]", "{\"v\":1}"});
    write_file(target.dir() + "/in.jsonl",
               fits + "\n" + too_large + "\n" + newer + "\n" + older + "\n");

    const run_t run = run_ostrel(target.dir(), {"import", "--config", "rules.toml", "in.jsonl"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "ostrel import: line 2: invalid: event is larger than 1024 bytes\n"
              "ostrel import: line 4: blocked: a newer version of this event is stored\n");
    EXPECT_EQ(run.out, summary(4, 2, 0, 2));
    EXPECT_EQ(sql_value(target.relay.db_path(), "SELECT count(*) FROM events WHERE kind = 0"), "1");

    // Without the file every version is kept and the long line fits the compiled-in limit.
    const run_t plain = run_ostrel(target.dir(), {"import", "in.jsonl"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, summary(4, 2, 2, 0));
}

TEST(ImportRules, EphemeralEventsAreCountedAndExpiredOnesRefused) {
    empty_relay_dir_t target;
    ASSERT_TRUE(target.prepare());
    write_file(target.dir() + "/ostrel.toml", "[rules]\nephemeral = true\nexpiration = true\n");
    const test_signer_t signer = make_test_signer(11);
    const std::string ephemeral = sign_test_event(signer, {1700000000, 20001, "[]", "now only"});
    const std::string expired =
        sign_test_event(signer, {1700000001, 1, "[[\"expiration\",\"1700000100\"]]", "gone"});
    const std::string lasting =
        sign_test_event(signer, {1700000002, 1, "[[\"expiration\",\"99999999999\"]]", "kept"});
    write_file(target.dir() + "/in.jsonl", ephemeral + "\n" + expired + "\n" + lasting + "\n");
    // ostrel.toml in the working directory is read as the relay reads it.
    const run_t run = run_ostrel(target.dir(), {"import", "in.jsonl"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "ostrel import: line 2: invalid: event has expired\n");
    EXPECT_EQ(run.out,
              "ostrel import: 3 read, 1 stored, 0 duplicate, 1 invalid, "
              "1 ephemeral (not stored)\n");
    EXPECT_EQ(sql_value(target.relay.db_path(), "SELECT content FROM events"), "kept");
}

// A write that fails stops the import with exit 1: the events of its transaction are rolled
// back and not counted as stored, and a second run stores the rest.
TEST(ImportInput, AFailedWriteRollsBackItsBatchAndExitsOne) {
    empty_relay_dir_t target;
    ASSERT_TRUE(target.prepare());
    const std::string db = target.relay.db_path();
    ASSERT_TRUE(sql_exec(db,
                         "CREATE TRIGGER poison BEFORE INSERT ON events WHEN NEW.content = "
                         "'poison' BEGIN SELECT RAISE(ABORT, 'poisoned row'); END"));
    const test_signer_t signer = make_test_signer(10);
    std::string input;
    for (int i = 0; i < 5; ++i)
        input +=
            sign_test_event(signer, {1700000000 + i, 1, "[]", i == 2 ? "poison" : "fine"}) + "\n";
    write_file(target.dir() + "/in.jsonl", input);

    const run_t failed = run_ostrel(target.dir(), {"import", "in.jsonl"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err,
              "ostrel import: line 3: cannot store the event: poisoned row\n"
              "ostrel import: the 2 events stored from line 1 on are rolled back\n");
    // The relay's own ERROR line for the failed insert comes before the summary.
    EXPECT_EQ(failed.out, "\033[31m[ERROR]\033[0m Failed to insert event: poisoned row\n" +
                              summary(3, 0, 0, 0));
    EXPECT_EQ(sql_value(db, "SELECT count(*) FROM events"), "0");

    ASSERT_TRUE(sql_exec(db, "DROP TRIGGER poison"));
    const run_t again = run_ostrel(target.dir(), {"import", "in.jsonl"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, summary(5, 5, 0, 0));
}

TEST(ImportOptions, BadUsesExitOneAndStoreNothing) {
    empty_relay_dir_t target;
    ASSERT_TRUE(target.prepare());
    write_file(target.dir() + "/in.jsonl", "{}\n");
    ASSERT_TRUE(sql_exec(target.dir() + "/bare.db", "CREATE TABLE other (x)"));
    write_file(target.dir() + "/bad.toml", "[rules]\nreplaceable = 1\n");
    struct bad_case_t {
        const char* name;
        std::vector<std::string> args;
        const char* error;  // the first line on standard error, or on standard output
    };
    const bad_case_t cases[] = {
        {"no input",
         {},
         "ostrel import: no input named (usage: ostrel import [--config PATH] [--db PATH] "
         "FILE|-)\n"},
        {"unknown option",
         {"--since", "3", "in.jsonl"},
         "ostrel import: unknown argument (usage: ostrel import [--config PATH] [--db PATH] "
         "FILE|-)\n"},
        {"two inputs",
         {"in.jsonl", "in.jsonl"},
         "ostrel import: unknown argument (usage: ostrel import [--config PATH] [--db PATH] "
         "FILE|-)\n"},
        {"missing value", {"in.jsonl", "--db"}, "ostrel import: option requires a value\n"},
        {"missing input file",
         {"none.jsonl"},
         "ostrel import: cannot open none.jsonl: No such file or directory\n"},
        {"missing database",
         {"--db", "missing/none.db", "in.jsonl"},
         "ostrel import: cannot open missing/none.db: no such database file\n"},
        {"not a relay's database",
         {"--db", "bare.db", "in.jsonl"},
         "ostrel import: bare.db holds no events table (make it with db/schema.sql)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_t run = run_ostrel(target.dir(), args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "");
    }
    // A faulty configuration stops it with the relay's own line.
    const run_t run = run_ostrel(target.dir(), {"import", "--config", "bad.toml", "in.jsonl"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("bad.toml:2:"), std::string::npos) << run.out;
    EXPECT_EQ(sql_value(target.relay.db_path(), "SELECT count(*) FROM events"), "0");
    struct stat info;
    EXPECT_NE(stat((target.dir() + "/missing/none.db").c_str(), &info), 0);
}

// The relay goes on storing while an import writes to its file: each of the client's events is
// answered OK true, and afterwards every event of both is stored. The client publishes
// addressable events and the relay replaces versions, so each of its inserts reads before it
// writes, while the import commits batch after batch.
TEST(ImportBesideRelay, TheRelayAcceptsEveryEventDuringTheImport) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    relay.options = {"--replaceable"};
    ASSERT_TRUE(relay.start()) << relay.output();
    constexpr int IMPORTED = 6000;
    const test_signer_t importer = make_test_signer(7);
    std::string input;
    for (int i = 0; i < IMPORTED; ++i)
        input += sign_test_event(importer, {1600000000 + i, 1, "[]", "imported"}) + "\n";
    write_file(relay.dir + "/in.jsonl", input);

    std::atomic<bool> importing{true};
    run_t imported;
    std::thread import_thread([&] {
        imported = run_ostrel(relay.dir, {"import", "in.jsonl"});
        importing = false;
    });
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    const test_signer_t publisher = make_test_signer(8);
    int published = 0, during_import = 0;
    std::vector<std::string> refusals;
    while (importing || published < 20) {
        const bool overlapping = importing;
        const std::string d = "[[\"d\",\"a" + std::to_string(published) + "\"]]";
        const ok_reply_t reply = publish_event(
            client, sign_test_event(publisher, {1700000000 + published, 30000, d, "published"}));
        if (!reply.accepted) refusals.push_back(reply.message);
        ++published;
        if (overlapping) ++during_import;
    }
    import_thread.join();
    EXPECT_EQ(refusals, std::vector<std::string>{});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, summary(IMPORTED, IMPORTED, 0, 0));
    EXPECT_GT(during_import, 0);
    EXPECT_EQ(sql_value(relay.db_path(), "SELECT count(*) FROM events"),
              std::to_string(IMPORTED + published));
    EXPECT_EQ(relay.stop(SIGINT), 0);
    if (HasFailure()) std::cerr << relay.output();
}

}  // namespace
