// `ostrel sync` between two running Ostrel relays: the local one's database against the other
// over NIP-77. Each case gives both relays overlapping sets and checks the summary and, in both
// files, that exactly the expected events ended up on each side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_signer.h"
#include "relay_messages.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

// An event of the test sets: where it is published and the signed text.
struct placed_event_t {
    std::string id;
    std::string text;
    int kind;
};

std::string id_of(const std::string& text) {
    const size_t at = text.find("\"id\":\"");
    return text.substr(at + 6, 64);
}

// count events of the given kind, distinct across calls by their content tag.
std::vector<placed_event_t> make_events(uint8_t seed, int count, int kind, const std::string& tag,
                                        const std::string& tags = "[]") {
    const test_signer_t signer = make_test_signer(seed);
    std::vector<placed_event_t> events;
    for (int i = 0; i < count; ++i) {
        test_event_t event;
        event.created_at = 1700000000 + i * 7 + seed;
        event.kind = kind;
        event.tags = tags;
        event.content = tag + " " + std::to_string(i);
        const std::string text = sign_test_event(signer, event);
        events.push_back({id_of(text), text, kind});
    }
    return events;
}

bool publish_all(int port, const std::vector<placed_event_t>& events) {
    ws_test_client client;
    if (!client.connect(port)) return false;
    for (const placed_event_t& event : events) {
        if (!publish_event(client, event.text).accepted) return false;
    }
    return true;
}

std::set<std::string> stored_ids(const relay_process& relay) {
    std::set<std::string> ids;
    for (const auto& row : sql_query(relay.db_path(), "SELECT id FROM events")) ids.insert(row[0]);
    return ids;
}

std::set<std::string> ids_of(std::initializer_list<const std::vector<placed_event_t>*> sets) {
    std::set<std::string> ids;
    for (const auto* set : sets)
        for (const placed_event_t& event : *set) ids.insert(event.id);
    return ids;
}

// Runs `ostrel sync` in the local relay's directory against its database.
int run_sync(const relay_process& local, const relay_process& remote,
             const std::vector<std::string>& extra, std::string* out, std::string* err) {
    std::vector<std::string> args = {"sync",      "ws://127.0.0.1:" + std::to_string(remote.port),
                                     "--db",      "db/ostrel.db",
                                     "--timeout", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_relay_to_exit(local.dir, args, out, err);
}

// Two relays, each stopped in order at the end (exit 0), their logs shown on failure.
struct ToolSync : ::testing::Test {
    relay_process local;
    relay_process remote;

    void TearDown() override {
        for (relay_process* relay : {&local, &remote}) {
            if (relay->running()) {
                EXPECT_EQ(relay->stop(SIGINT), 0);
            }
        }
        if (HasFailure())
            std::cerr << "local log:\n"
                      << local.output() << local.errors() << "remote log:\n"
                      << remote.output() << remote.errors();
    }
};

TEST_F(ToolSync, MovesWhatEachSideLacksInTheDirectionsAsked) {
    // Both hold the shared events; each holds some the other lacks; kind 7 events on both
    // sides let a filter select a part of each share.
    const auto shared = make_events(1, 30, 1, "shared");
    const auto local_only = make_events(2, 12, 1, "local");
    const auto remote_only = make_events(3, 17, 1, "remote");
    const auto local_reactions = make_events(4, 4, 7, "local reaction");
    const auto remote_reactions = make_events(5, 6, 7, "remote reaction");
    const std::set<std::string> local_start = ids_of({&shared, &local_only, &local_reactions});
    const std::set<std::string> remote_start = ids_of({&shared, &remote_only, &remote_reactions});
    const std::set<std::string> all =
        ids_of({&shared, &local_only, &remote_only, &local_reactions, &remote_reactions});

    struct sync_case_t {
        const char* name;
        std::vector<std::string> args;
        const char* summary;  // the counts at the head of the summary line
        std::set<std::string> local_after;
        std::set<std::string> remote_after;
    };
    std::set<std::string> local_plus_reactions = local_start;
    for (const auto& e : remote_reactions) local_plus_reactions.insert(e.id);
    const sync_case_t cases[] = {
        {"down (the default)",
         {},
         "have 16, need 23, fetched 23, sent 0, refused 0",
         all,
         remote_start},
        {"up",
         {"--direction", "up"},
         "have 16, need 23, fetched 0, sent 16, refused 0",
         local_start,
         all},
        {"both",
         {"--direction", "both"},
         "have 16, need 23, fetched 23, sent 16, refused 0",
         all,
         all},
        {"a filter",
         {"--filter", "{\"kinds\":[7]}", "--direction", "down"},
         "have 4, need 6, fetched 6, sent 0, refused 0",
         local_plus_reactions,
         remote_start},
    };
    for (const sync_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        relay_process fresh_local, fresh_remote;
        ASSERT_TRUE(fresh_local.start()) << fresh_local.output();
        ASSERT_TRUE(fresh_remote.start()) << fresh_remote.output();
        ASSERT_TRUE(publish_all(fresh_local.port, shared));
        ASSERT_TRUE(publish_all(fresh_local.port, local_only));
        ASSERT_TRUE(publish_all(fresh_local.port, local_reactions));
        ASSERT_TRUE(publish_all(fresh_remote.port, shared));
        ASSERT_TRUE(publish_all(fresh_remote.port, remote_only));
        ASSERT_TRUE(publish_all(fresh_remote.port, remote_reactions));

        std::string out, err;
        EXPECT_EQ(run_sync(fresh_local, fresh_remote, c.args, &out, &err), 0) << out << err;
        EXPECT_EQ(out.rfind(c.summary, 0), 0u) << out;
        EXPECT_NE(out.find(", missing 0, failed 0 ("), std::string::npos) << out;
        EXPECT_EQ(count_occurrences(out, "\n"), 1u) << "the summary line alone: " << out;
        EXPECT_EQ(stored_ids(fresh_local), c.local_after);
        EXPECT_EQ(stored_ids(fresh_remote), c.remote_after);
        // The local relay serves what was stored beside it, and both stop in order.
        EXPECT_TRUE(serves_a_new_client(fresh_local.port));
        EXPECT_EQ(fresh_local.stop(SIGINT), 0) << fresh_local.output();
        EXPECT_EQ(fresh_remote.stop(SIGINT), 0) << fresh_remote.output();

        // A second run finds nothing left to move.
        if (c.local_after == all && c.remote_after == all) {
            ASSERT_TRUE(fresh_local.start());
            ASSERT_TRUE(fresh_remote.start());
            EXPECT_EQ(run_sync(fresh_local, fresh_remote, c.args, &out, &err), 0) << err;
            EXPECT_EQ(out.rfind("have 0, need 0, fetched 0, sent 0, refused 0", 0), 0u) << out;
            EXPECT_EQ(fresh_local.stop(SIGINT), 0);
            EXPECT_EQ(fresh_remote.stop(SIGINT), 0);
        }
    }
}

TEST_F(ToolSync, CountsRefusalsOnEitherSide) {
    // The remote relay refuses expired events; the local one, without that rule, holds one.
    remote.options = {"--expiration"};
    ASSERT_TRUE(local.start());
    ASSERT_TRUE(remote.start());
    const auto expired = make_events(6, 1, 1, "expired", "[[\"expiration\",\"1000\"]]");
    const auto local_only = make_events(7, 3, 1, "local");
    ASSERT_TRUE(publish_all(local.port, expired));
    ASSERT_TRUE(publish_all(local.port, local_only));
    // The remote file holds an event whose signature does not verify, put there behind the
    // relay's back: fetched, it must be refused here and not stored.
    const auto forged = make_events(8, 1, 1, "forged");
    std::string forged_text = forged[0].text;
    const size_t sig = forged_text.find("\"sig\":\"") + 7;
    forged_text[sig] = forged_text[sig] == '0' ? '1' : '0';
    ASSERT_TRUE(sql_exec(remote.db_path(),
                         "INSERT INTO events (id, pubkey, created_at, kind, event_type, content, "
                         "sig, tags) SELECT json_extract(t, '$.id'), json_extract(t, '$.pubkey'), "
                         "json_extract(t, '$.created_at'), 1, 'regular', json_extract(t, "
                         "'$.content'), json_extract(t, '$.sig'), '[]' FROM (SELECT '" +
                             forged_text + "' AS t)"));

    std::string out, err;
    EXPECT_EQ(run_sync(local, remote, {"--direction", "both"}, &out, &err), 0) << out << err;
    EXPECT_EQ(out.rfind("have 4, need 1, fetched 0, sent 3, refused 2, missing 0, failed 0", 0), 0u)
        << out;
    EXPECT_EQ(stored_ids(local), ids_of({&expired, &local_only}));
    EXPECT_EQ(stored_ids(remote), ids_of({&local_only, &forged}));
}

// What a client publishes to the local relay all through a sync: the ids acknowledged, and
// how many were refused.
struct publisher_t {
    std::atomic<bool> stop{false};
    std::vector<std::string> acknowledged;
    size_t refused = 0;
    std::thread thread;

    void run(int port, uint8_t seed) {
        ws_test_client client;
        if (!client.connect(port)) return;
        const test_signer_t signer = make_test_signer(seed);
        for (int i = 0; !stop; ++i) {
            test_event_t event;
            event.created_at = 1600000000 + i;
            event.content = "beside the sync " + std::to_string(i);
            const std::string text = sign_test_event(signer, event);
            const ok_reply_t reply = publish_event(client, text);
            if (reply.accepted) {
                acknowledged.push_back(id_of(text));
            } else if (reply.received) {
                ++refused;
            }
        }
    }
};

TEST_F(ToolSync, RunsBesideTheLocalRelayWhileItStoresEvents) {
    // The local relay takes events from a client all through the sync. Every event that either
    // path reports stored must be in the file afterwards, and the sync must get all it needs.
    // Writing the file itself, the sync's commits hold the write lock, and the relay (which sets
    // no busy timeout) refuses what meets them; handed to the relay with --local, the events
    // take their turn in its own transactions and no publisher is refused.
    const auto remote_only = make_events(9, 600, 1, "remote");
    struct beside_case_t {
        const char* name;
        bool through_local;
    };
    const beside_case_t cases[] = {{"writing the file", false}, {"through --local", true}};
    for (const beside_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        relay_process here, there;
        ASSERT_TRUE(here.start());
        ASSERT_TRUE(there.start());
        ASSERT_TRUE(publish_all(there.port, remote_only));
        publisher_t publisher;
        publisher.thread = std::thread([&] { publisher.run(here.port, 10); });
        std::vector<std::string> args;
        if (c.through_local) args = {"--local", "ws://127.0.0.1:" + std::to_string(here.port)};
        std::string out, err;
        const int status = run_sync(here, there, args, &out, &err);
        publisher.stop = true;
        publisher.thread.join();
        EXPECT_EQ(status, 0) << out << err;
        // "have" counts what the client had published by the time the records were read.
        EXPECT_NE(out.find(", need 600, fetched 600, sent 0, refused 0, missing 0, failed 0 ("),
                  std::string::npos)
            << out;
        EXPECT_FALSE(publisher.acknowledged.empty());
        std::set<std::string> wanted = ids_of({&remote_only});
        wanted.insert(publisher.acknowledged.begin(), publisher.acknowledged.end());
        const std::set<std::string> stored = stored_ids(here);
        EXPECT_TRUE(std::includes(stored.begin(), stored.end(), wanted.begin(), wanted.end()));
        if (c.through_local) {
            EXPECT_EQ(publisher.refused, 0u);
        }
        std::cerr << c.name << ": " << publisher.acknowledged.size()
                  << " events stored beside the sync, " << publisher.refused << " refused\n";
        EXPECT_EQ(here.stop(SIGINT), 0);
        EXPECT_EQ(there.stop(SIGINT), 0);
    }
}

TEST_F(ToolSync, ManyRoundsAndManyRequestsForALargeDifference) {
    // 20,000 events the local side lacks: their ids alone pass one message many times over, and
    // they take 80 REQs. Stored behind the relay's back with no valid signature, every one is
    // refused here (by our checks, or by the local relay's with --local, through its window of
    // EVENTs awaiting their OK), which the summary must count, one by one.
    const std::vector<std::vector<std::string>> extras = {{}, {"--local", ""}};
    for (std::vector<std::string> extra : extras) {
        SCOPED_TRACE(extra.empty() ? "writing the file" : "through --local");
        relay_process here, there;
        ASSERT_TRUE(here.start());
        ASSERT_TRUE(there.prepare());
        ASSERT_TRUE(sql_store_plain_events(there.db_path(), 20000, 10));
        ASSERT_TRUE(there.start());
        if (!extra.empty()) extra[1] = "ws://127.0.0.1:" + std::to_string(here.port);
        std::string out, err;
        EXPECT_EQ(run_sync(here, there, extra, &out, &err), 0) << out << err;
        EXPECT_EQ(out.rfind("have 0, need 20000, fetched 0, sent 0, refused 20000, missing 0, "
                            "failed 0 (",
                            0),
                  0u)
            << out;
        int rounds = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + out.find('(') + 1, "%d rounds", &rounds), 1) << out;
        EXPECT_GT(rounds, 1) << out;
        EXPECT_EQ(sql_value(here.db_path(), "SELECT count(*) FROM events"), "0");
        EXPECT_EQ(here.stop(SIGINT), 0);
        EXPECT_EQ(there.stop(SIGINT), 0);
    }
}

TEST_F(ToolSync, RefusedReconciliationExitsTwoWithTheReason) {
    ASSERT_TRUE(local.start());
    ASSERT_TRUE(remote.prepare());
    ASSERT_TRUE(sql_store_plain_events(remote.db_path(), 5, 10));
    setenv("OSTREL_TEST_NEG_MAX_RECORDS", "3", 1);
    const bool started = remote.start();
    unsetenv("OSTREL_TEST_NEG_MAX_RECORDS");
    ASSERT_TRUE(started);
    std::string out, err;
    EXPECT_EQ(run_sync(local, remote, {}, &out, &err), 2) << out << err;
    EXPECT_NE(err.find("the relay refused the reconciliation: blocked"), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

TEST_F(ToolSync, ExitStatusForBadUseAndAnUnreachableRelay) {
    ASSERT_TRUE(local.start());
    const std::string closed_port = "ws://127.0.0.1:" + std::to_string(find_free_port());
    struct exit_case_t {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const exit_case_t cases[] = {
        {"no address", {"sync"}, 1, "no relay address"},
        {"not a ws address", {"sync", "http://127.0.0.1:1"}, 1, "not a relay address"},
        {"unknown option", {"sync", closed_port, "--fast"}, 1, "unknown argument"},
        {"bad direction", {"sync", closed_port, "--direction", "sideways"}, 1, "invalid"},
        {"filter not an object", {"sync", closed_port, "--filter", "[1]"}, 1, "not a JSON"},
        {"filter not JSON", {"sync", closed_port, "--filter", "{kinds"}, 1, "not a JSON"},
        {"missing value", {"sync", closed_port, "--db"}, 1, "requires a value"},
        {"--local not a relay address", {"sync", closed_port, "--local", "http://h"}, 1, "invalid"},
        {"no database", {"sync", closed_port, "--db", "db/absent.db"}, 1, "cannot open"},
        {"nothing listening", {"sync", closed_port, "--db", "db/ostrel.db"}, 2, "connect"},
    };
    for (const exit_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out, err;
        EXPECT_EQ(run_relay_to_exit(local.dir, c.args, &out, &err), c.status) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(out, "");
    }
    // No file appeared where the database was missing.
    struct stat info;
    EXPECT_NE(stat((local.dir + "/db/absent.db").c_str(), &info), 0);
}

}  // namespace
