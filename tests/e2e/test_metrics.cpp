// GET /metrics through the real relay: the page passes `promtool check metrics`, its counters
// move exactly as a known sequence of client messages says they must, it is answered only to
// the addresses the configuration allows (by the socket's peer, never a header), and the
// [metrics] keys are checked like every other key of the file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_signer.h"
#include "http_test_client.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "test_json.h"
#include "ws_test_client.h"

namespace {

// The coloured tag in front of the relay's error lines, needed because the configuration test
// compares the whole output, colour codes included.
const std::string ERR = "\033[31m[ERROR]\033[0m ";

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before another process opens it. Earlier content is replaced, which lets one path serve several
// cases.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The samples of a page, keyed by the name with its labels as the page writes them
// (`ostrel_events_refused_total{reason="invalid"}`).
using samples_t = std::map<std::string, double>;

// Reads a page into a map by cutting each line at its last space: `ostrel_events_stored_total 2`
// gives the key `ostrel_events_stored_total` and the value 2. The last space is used because a
// label value may hold spaces itself. It relies on samples without a timestamp, since that would
// be taken for the value.
samples_t parse_samples(const std::string& page) {
    samples_t samples;
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        // Skips the HELP and TYPE lines, which start with '#', and blank ones.
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// The value of a sample; a test failure (and -1) when the page has none.
double sample(const samples_t& samples, const std::string& key) {
    const auto found = samples.find(key);
    if (found == samples.end()) {
        // ADD_FAILURE records the failure and lets the function go on to return a value; the
        // ASSERT macros compile only in functions that return void. The failure matters because a
        // difference of two missing samples would be -1 - -1 = 0 and match an expected delta of 0.
        ADD_FAILURE() << "no sample " << key;
        return -1;
    }
    return found->second;
}

http_answer_t fetch_metrics(int port) { return http_fetch(port, {"GET", "/metrics", {}}); }

// Each call is itself a request to the relay whose counters are read, so callers compare only
// samples that a plain HTTP request leaves alone, or allow for growth.
samples_t fetch_samples(const relay_process& relay) {
    const http_answer_t answer = fetch_metrics(relay.port);
    EXPECT_TRUE(answer.received);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return parse_samples(answer.body);
}

bool have_promtool() { return std::system("command -v promtool > /dev/null 2>&1") == 0; }

// Runs `promtool check metrics` on the page: its exit status, its words in *output.
int promtool_check(const std::string& dir, const std::string& page, std::string* output) {
    const std::string path = dir + "/metrics.txt";
    write_file(path, page);
    // The page goes in on standard input, and standard error is joined to the pipe so that
    // promtool's complaints reach the test's failure message.
    FILE* pipe = popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) *output += buffer;
    // Called only after the pipe has been read to its end, so promtool can write all it has to
    // say. The result is a wait status and not an exit code, hence the macros below; a promtool
    // ended by a signal gives -1.
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A histogram's buckets only grow with le, and +Inf holds _count.
void expect_histogram_consistent(const std::string& page, const samples_t& samples,
                                 const std::string& name) {
    SCOPED_TRACE(name);
    std::istringstream lines(page);
    std::string line;
    // Buckets are cumulative: each counts the observations up to its le. Counts of 1, 3, 3 are
    // valid, the repeat meaning that nothing fell in the last range, while 3 followed by 2 is not.
    // The check follows the order of the lines on the page, so it also needs the buckets written
    // by rising le.
    double previous = 0;
    int buckets = 0;
    while (std::getline(lines, line)) {
        if (line.rfind(name + "_bucket{", 0) != 0) continue;
        const double value = std::stod(line.substr(line.rfind(' ') + 1));
        EXPECT_GE(value, previous) << line;
        previous = value;
        ++buckets;
    }
    // One bucket alone would be +Inf, which says nothing about the distribution.
    EXPECT_GT(buckets, 1);
    EXPECT_EQ(sample(samples, name + "_bucket{le=\"+Inf\"}"), sample(samples, name + "_count"));
}

// A relay started with the given configuration file.
struct Metrics : relay_test {
    // The configuration file has to exist before the relay starts, so each test calls start_with
    // itself.
    bool start_in_setup() const override { return false; }
    // The order matters: prepare() comes before relay.dir is used, and the file and the options
    // must be in place before start(). A failed ASSERT leaves only this function, so the calling
    // test still runs on and fails at its next step.
    void start_with(const std::string& toml) {
        ASSERT_TRUE(relay.prepare());
        write_file(relay.dir + "/relay.toml", toml);
        relay.options = {"--config", "relay.toml"};
        ASSERT_TRUE(relay.start()) << relay.output() << relay.errors();
    }
};

// What the sequence of MetricsCountersFollowAKnownSequence moves each sample by.
struct delta_case_t {
    // Must be spelled exactly as on the page, labels included, because it is the key looked up in
    // samples_t.
    const char* sample;
    double delta;
};

// The four EVENT messages are the first event, its duplicate, the forged one and the later one;
// the oversized message counts as too_large instead. It still gets an OK, which makes five, and
// joins the forged event under "invalid". The two EVENT messages sent are one stored answer and
// one live delivery. Only two connections are accepted although the page is fetched several times
// in between, so plain HTTP requests must not count. Rows with 0 guard against counting under the
// wrong label.
const delta_case_t SEQUENCE_DELTAS[] = {
    {"ostrel_connections_accepted_total", 2},
    {"ostrel_connections_open", 0},
    {"ostrel_client_messages_total{type=\"EVENT\"}", 4},
    {"ostrel_client_messages_total{type=\"REQ\"}", 1},
    {"ostrel_client_messages_total{type=\"CLOSE\"}", 1},
    {"ostrel_client_messages_total{type=\"COUNT\"}", 2},
    {"ostrel_client_messages_dropped_total{reason=\"too_large\"}", 1},
    {"ostrel_client_messages_dropped_total{reason=\"not_json\"}", 1},
    {"ostrel_client_messages_dropped_total{reason=\"not_a_message\"}", 1},
    {"ostrel_client_messages_dropped_total{reason=\"unknown_type\"}", 1},
    {"ostrel_relay_messages_total{type=\"OK\"}", 5},
    {"ostrel_relay_messages_total{type=\"EVENT\"}", 2},
    {"ostrel_relay_messages_total{type=\"EOSE\"}", 1},
    {"ostrel_relay_messages_total{type=\"COUNT\"}", 2},
    {"ostrel_relay_messages_total{type=\"CLOSED\"}", 0},
    {"ostrel_relay_messages_total{type=\"other\"}", 0},
    {"ostrel_events_stored_total", 2},
    {"ostrel_events_duplicate_total", 1},
    {"ostrel_events_ephemeral_total", 0},
    {"ostrel_events_refused_total{reason=\"invalid\"}", 2},
    {"ostrel_events_refused_total{reason=\"error\"}", 0},
    {"ostrel_events_refused_total{reason=\"blocked\"}", 0},
    {"ostrel_events_refused_total{reason=\"other\"}", 0},
    {"ostrel_stored_answer_events_total", 1},
    {"ostrel_live_deliveries_total", 1},
    {"ostrel_subscriptions_open", 0},
    {"ostrel_commits_failed_total", 0},
    {"ostrel_outbound_queued_bytes", 0},
    {"ostrel_connections_closed_for_budget_total{limit=\"connection_queue\"}", 0},
    {"ostrel_connections_closed_for_budget_total{limit=\"all_queues\"}", 0},
};

// Waits until the relay has counted every connection of the sequence closed.
samples_t wait_for_connections_closed(const relay_process& relay, double open_before) {
    samples_t now = fetch_samples(relay);
    // The relay notices a close some time after the client makes it, so the page is polled for up
    // to 200 times 25 ms, about 5 s plus the fetches. On time-out the last samples are returned as
    // they are, and the connections_open row then fails.
    for (int i = 0; i < 200 && sample(now, "ostrel_connections_open") != open_before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        now = fetch_samples(relay);
    }
    return now;
}

TEST_F(Metrics, CountersFollowAKnownSequence) {
    // The limit leaves room for the small events below and is passed by the one with 5000 bytes of
    // content.
    start_with("[metrics]\nenabled = true\n[limits]\nmax_message_length = 4096\n");
    const samples_t before = fetch_samples(relay);
    const test_signer_t signer = make_test_signer(41);
    const std::string first = sign_test_event(signer, {.content = "first"});
    const std::string later = sign_test_event(signer, {.created_at = 1700000100});
    const std::string other_sig = json_string_member(later, "sig");
    // The signature is a real one, made for another event by the same key. It is well formed, so
    // the refusal must come from verifying it against this event and not from checking its format.
    const std::string bad_sig = json_with_member(sign_test_event(signer, {.content = "forged"}),
                                                 "sig", ("\"" + other_sig + "\"").c_str());

    ws_test_client publisher, reader;
    ASSERT_TRUE(publisher.connect(relay.port));
    EXPECT_TRUE(publish_event(publisher, first).accepted);
    // A duplicate is answered with accepted = true, so it adds to the OK messages and to the
    // duplicates but not to the stored events.
    const ok_reply_t duplicate = publish_event(publisher, first);
    EXPECT_TRUE(duplicate.accepted);
    EXPECT_EQ(duplicate.message.rfind("duplicate:", 0), 0u);
    EXPECT_FALSE(publish_event(publisher, bad_sig).accepted);
    // Three messages without an answer, then one past the size limit whose OK follows them.
    ASSERT_TRUE(publisher.send_text("not json {"));
    // Each of the three messages must land under its own reason: text that is no JSON, an array
    // with an unknown type, and JSON that is not an array.
    ASSERT_TRUE(publisher.send_text("[\"HELLO\",1]"));
    ASSERT_TRUE(publisher.send_text("{\"a\":1}"));
    const ok_reply_t large =
        publish_event(publisher, sign_test_event(signer, {.content = std::string(5000, 'x')}));
    // Checked apart from accepted, so that a missing reply cannot pass for a refusal.
    EXPECT_TRUE(large.received);
    EXPECT_FALSE(large.accepted);

    ASSERT_TRUE(reader.connect(relay.port));
    // Subscribing between the two events splits them: the first comes from the store, and the
    // later one can reach the reader only as a live delivery.
    const auto stored = request_stored_ids(reader, "s1", "{\"kinds\":[1]}");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 1u);
    EXPECT_TRUE(publish_event(publisher, later).accepted);
    const auto live = reader.read();
    ASSERT_TRUE(live.has_value());
    EXPECT_NE(live->find(json_string_member(later, "id")), std::string::npos);
    // Gauges that rise and fall back show a delta of 0 at the end, as they would if they never
    // moved. This sample, taken with both clients connected and the subscription open, proves that
    // they do move.
    const samples_t during = fetch_samples(relay);
    EXPECT_EQ(sample(during, "ostrel_subscriptions_open"),
              sample(before, "ostrel_subscriptions_open") + 1);
    EXPECT_EQ(sample(during, "ostrel_connections_open"),
              sample(before, "ostrel_connections_open") + 2);
    // COUNT, CLOSE (no answer) and COUNT again, whose answer shows the CLOSE handled.
    for (const char* message : {"[\"COUNT\",\"c1\",{\"kinds\":[1]}]", "[\"CLOSE\",\"s1\"]",
                                "[\"COUNT\",\"c2\",{\"kinds\":[1]}]"}) {
        ASSERT_TRUE(reader.send_text(message));
    }
    // Two reads for three messages: an answer to the CLOSE would turn up here in place of a COUNT
    // and fail the prefix check.
    for (int i = 0; i < 2; ++i) {
        const auto count = reader.read();
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(count->rfind("[\"COUNT\"", 0), 0u) << *count;
    }
    publisher.close();
    reader.close();

    const samples_t after =
        wait_for_connections_closed(relay, sample(before, "ostrel_connections_open"));
    for (const auto& c : SEQUENCE_DELTAS) {
        SCOPED_TRACE(c.sample);
        // Exact comparison is sound for doubles here, since counts this small are whole numbers
        // that a double holds exactly.
        EXPECT_EQ(sample(after, c.sample) - sample(before, c.sample), c.delta);
    }
    // At least the commits of the two stored events, and passes that did work.
    EXPECT_GE(sample(after, "ostrel_commit_duration_seconds_count") -
                  sample(before, "ostrel_commit_duration_seconds_count"),
              2);
    // The thread synced the WAL after each of those commits (one sync may cover both).
    EXPECT_GE(sample(after, "ostrel_wal_sync_duration_seconds_count") -
                  sample(before, "ostrel_wal_sync_duration_seconds_count"),
              1);
    EXPECT_GT(sample(after, "ostrel_service_pass_duration_seconds_count"),
              sample(before, "ostrel_service_pass_duration_seconds_count"));
    EXPECT_GT(sample(after, "ostrel_database_size_bytes"), 0);
    // The WAL file may be empty, so 0 is allowed here but not for the database itself.
    EXPECT_GE(sample(after, "ostrel_database_wal_size_bytes"), 0);
}

TEST_F(Metrics, PagePassesPromtool) {
    start_with("[metrics]\nenabled = true\n");
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    // The stored event gives the commit histogram something to hold before the page is checked.
    EXPECT_TRUE(publish_event(client, sign_test_event(make_test_signer(42), {})).accepted);
    const http_answer_t answer = fetch_metrics(relay.port);
    ASSERT_TRUE(answer.received);
    ASSERT_EQ(answer.status, 200u);
    // The version parameter names the Prometheus text format, so the whole value is compared.
    EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // Not for web pages in a browser on an allowed address.
    EXPECT_EQ(answer.header("access-control-allow-origin"), "");
    const samples_t samples = parse_samples(answer.body);
    for (const char* name :
         {"ostrel_service_pass_duration_seconds", "ostrel_commit_duration_seconds",
          "ostrel_wal_sync_duration_seconds"}) {
        expect_histogram_consistent(answer.body, samples, name);
    }
    // GTEST_SKIP leaves the test, so it stands after the checks that need no tool; those run on
    // every machine, and a failure among them still fails the test.
    if (!have_promtool()) GTEST_SKIP() << "promtool not found (Debian's prometheus package)";
    std::string output;
    EXPECT_EQ(promtool_check(relay.dir, answer.body, &output), 0) << output << answer.body;
}

struct access_case_t {
    const char* name;
    const char* toml;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
};

const access_case_t ACCESS_CASES[] = {
    {"off by default", "", {}, 404},
    {"turned off", "[metrics]\nenabled = false\n", {}, 404},
    {"on: loopback by default", "[metrics]\nenabled = true\n", {}, 200},
    {"on: the loopback address alone",
     "[metrics]\nenabled = true\nallow = [\"127.0.0.1\"]\n",
     {},
     200},
    {"on: loopback inside a wider block",
     "[metrics]\nenabled = true\nallow = [\"96.0.0.0/3\"]\n",
     {},
     200},
    {"on: other blocks only",
     "[metrics]\nenabled = true\nallow = [\"10.0.0.0/8\", \"fd00::/8\"]\n",
     {},
     404},
    {"on: nobody", "[metrics]\nenabled = true\nallow = []\n", {}, 404},
    {"on: forwarding headers are not the peer",
     "[metrics]\nenabled = true\nallow = [\"10.0.0.0/8\"]\n",
     {{"X-Forwarded-For", "10.1.2.3"}, {"X-Real-IP", "10.1.2.3"}, {"Forwarded", "for=10.1.2.3"}},
     404},
};

TEST(MetricsAccess, AnsweredOnlyToAllowedPeers) {
    for (const auto& c : ACCESS_CASES) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the allowed addresses are given in the file the relay
        // is started with.
        relay_process relay;
        ASSERT_TRUE(relay.prepare());
        write_file(relay.dir + "/relay.toml", c.toml);
        relay.options = {"--config", "relay.toml"};
        ASSERT_TRUE(relay.start()) << relay.output();
        const http_answer_t answer = http_fetch(relay.port, {"GET", "/metrics", c.headers});
        ASSERT_TRUE(answer.received);
        EXPECT_EQ(answer.status, c.status);
        // Samples must appear exactly when the status is 200, so a 404 whose body still held the
        // page would fail.
        EXPECT_EQ(answer.body.find("ostrel_") != std::string::npos, c.status == 200u);
        // The rest of the HTTP side is as before.
        EXPECT_EQ(http_fetch(relay.port, {"GET", "/metricsx", {}}).status, 404u);
        EXPECT_EQ(http_fetch(relay.port, {"GET", "/", {}}).status, 200u);
        EXPECT_EQ(relay.stop(SIGINT), 0);
    }
}

struct bad_key_case_t {
    const char* name;
    const char* file;
    const char* line;
};

const bad_key_case_t BAD_KEY_CASES[] = {
    {"text for a switch", "[metrics]\nenabled = \"yes\"\n",
     "bad.toml:2: key 'metrics.enabled' must be true or false"},
    {"text for the list", "[metrics]\nallow = \"127.0.0.1\"\n",
     "bad.toml:2: key 'metrics.allow' must be a list of strings"},
    {"a number in the list", "[metrics]\nallow = [\"::1\", 7]\n",
     "bad.toml:2: key 'metrics.allow' must be a list of strings"},
    {"not an address", "[metrics]\nallow = [\"::1\", \"localhost\"]\n",
     "bad.toml:2: key 'metrics.allow' must hold an address or a CIDR block in each string, not "
     "'localhost'"},
    {"prefix past 32 bits", "[metrics]\nallow = [\"10.0.0.0/33\"]\n",
     "bad.toml:2: key 'metrics.allow' must hold an address or a CIDR block in each string, not "
     "'10.0.0.0/33'"},
    {"unknown key", "[metrics]\nport = 9100\n", "bad.toml:2: unknown key 'metrics.port'"},
};

TEST(MetricsConfig, FaultyKeysStopTheStartWithOneLine) {
    relay_process relay;
    // Prepared once and never started: only its directory is used, and bad.toml is overwritten for
    // each case.
    ASSERT_TRUE(relay.prepare());
    for (const auto& c : BAD_KEY_CASES) {
        SCOPED_TRACE(c.name);
        write_file(relay.dir + "/bad.toml", c.file);
        std::string out;
        EXPECT_EQ(run_relay_to_exit(relay.dir, {"--config", "bad.toml"}, &out), 1);
        // The whole output is compared, so a second error or any line printed before the
        // configuration is checked fails the case.
        EXPECT_EQ(out, ERR + c.line + "\n");
    }
}

// A client that subscribes and never reads, while 100 KiB events go live to it, is closed by
// the limit the case lowers; the page counts that close under the limit's label.
struct budget_case_t {
    const char* name;
    const char* toml;
    // Passed to the relay in OSTREL_TEST_OUTBOUND_TOTAL_BYTES, for the case that the file alone
    // does not set up.
    const char* environment;  // a lowered limit for tests, or null
    const char* label;
    // Text of the relay's log that shows the close has happened; it also ends the publishing loop.
    const char* warning;
};

// Both limits are 1 MiB, which ten events of 100 KiB stay under and an eleventh passes. The first
// warning ends in a newline on purpose: without it the text would also match the start of the
// second one, "to all connections", and the case could not tell which limit acted.
const budget_case_t BUDGET_CASES[] = {
    {"its own queue's cap", "[metrics]\nenabled = true\n[limits]\nmax_outbound_bytes = 1048576\n",
     nullptr, "connection_queue", "bytes waiting to be sent\n"},
    {"the budget of all queues", "[metrics]\nenabled = true\n", "1048576", "all_queues",
     "bytes waiting to be sent to all connections"},
};

TEST(MetricsBudget, ClosesForTheOutboundLimitsAreCounted) {
    const test_signer_t signer = make_test_signer(43);
    const std::string content(100 * 1024, 'b');
    for (const auto& c : BUDGET_CASES) {
        SCOPED_TRACE(c.name);
        relay_process relay;
        ASSERT_TRUE(relay.prepare());
        write_file(relay.dir + "/relay.toml", c.toml);
        relay.options = {"--config", "relay.toml"};
        // The relay process takes over the environment at its start, so the variable is needed
        // only around start(). The result is kept and asserted after unsetenv, because an ASSERT
        // on start() itself would return with the variable still set and change the relays of
        // later tests.
        if (c.environment != nullptr) setenv("OSTREL_TEST_OUTBOUND_TOTAL_BYTES", c.environment, 1);
        const bool started = relay.start();
        unsetenv("OSTREL_TEST_OUTBOUND_TOTAL_BYTES");
        ASSERT_TRUE(started) << relay.output();
        ws_test_client stalled, publisher;
        ASSERT_TRUE(stalled.connect(relay.port));
        ASSERT_TRUE(stalled.send_text("[\"REQ\",\"live\",{\"kinds\":[1]}]"));
        // The subscription must be registered before anything is published; events stored earlier
        // would reach the client as stored answers and not as live deliveries.
        ASSERT_TRUE(relay.wait_for_output("(total: 1)"));
        ASSERT_TRUE(publisher.connect(relay.port));
        // The socket buffers take some megabytes before the relay's queue grows.
        for (int i = 0; i < 400 && relay.output().find(c.warning) == std::string::npos; ++i) {
            // Each event gets its own created_at because the content is the same every time: equal
            // events would share an id and count as duplicates, with nothing sent on. The loop
            // ends as soon as the warning shows, and at most 400 events, about 39 MiB of content,
            // are published.
            ASSERT_TRUE(publish_event(publisher,
                                      sign_test_event(signer, {.created_at = 1700000000 + i,
                                                               .content = content}),
                                      20000)
                            .accepted);
        }
        // The loop also ends when its 400 events are used up, so the warning is checked once more
        // before the counter is read.
        ASSERT_NE(relay.output().find(c.warning), std::string::npos);
        const samples_t samples = fetch_samples(relay);
        // Exactly 1: the stalled client alone is closed, while the publisher, which reads its
        // replies, stays connected.
        EXPECT_EQ(
            sample(samples, std::string("ostrel_connections_closed_for_budget_total{limit=\"") +
                                c.label + "\"}"),
            1);
        EXPECT_EQ(relay.stop(SIGINT), 0);
    }
}

}  // namespace
