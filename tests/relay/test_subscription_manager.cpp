// The subscription manager: the filter cap, the global limit, removal by id and connection,
// and the removal of a closing connection's subscriptions. No database here (g_db is null).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "handles.h"
#include "net/websocket_server.h"
#include "subscriptions/subscription_manager.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Takes a reference because the address is the connection's identity; a parameter by value would
// give the address of a copy.
struct lws* wsi_of(int& connection) {
    return reinterpret_cast<struct lws*>(&connection);
}
int connection_a, connection_b;

// The result is not in the manager yet. A test either hands it to add_subscription_to_manager or
// releases it with free_subscription.
subscription_t* make(const char* id, struct lws* wsi, const char* filters_text) {
    json_ptr filters(cJSON_Parse(filters_text));
    return create_subscription(id, wsi, filters.get(), "127.0.0.1");
}

int manager_count() { return g_subscription_manager.total_subscriptions; }

// Every test leaves the manager empty.
struct SubscriptionManager : ::testing::Test {
    // New subscriptions go to the head of the list, and removal takes the newest match, so asking
    // for the head's id and connection removes the head itself even if an older entry shares both.
    void TearDown() override {
        while (subscription_t* sub = g_subscription_manager.active_subscriptions) {
            remove_subscription_from_manager(sub->id, sub->wsi);
        }
    }
};

TEST_F(SubscriptionManager, KeepsAtMostTenFilters) {
    const std::string ten = "{},{},{},{},{},{},{},{},{},{}";
    struct cap_case_t {
        const char* name;
        std::string filters;
        int filter_count;  // 0: no subscription
        bool warning;
    };
    // Elements that are not objects are skipped without a warning while there is room, so
    // [1,"x",{}] gives one filter. Once ten are kept, a further element brings the warning even if
    // it is only the number 5.
    const cap_case_t CASES[] = {
        {"eleven objects", "[" + ten + ",{}]", 10, true},
        {"exactly ten", "[" + ten + "]", 10, false},
        {"ten and a number", "[" + ten + ",5]", 10, true},
        {"number, string, object", R"([1,"x",{}])", 1, false},
        {"no elements", "[]", 0, false},
        {"no objects", "[1,2]", 0, false},
        {"not an array", "{}", 0, false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        CaptureStdout();
        subscription_t* sub = make("cap", wsi_of(connection_a), c.filters.c_str());
        const std::string out = GetCapturedStdout();
        // Compares presence with the expected flag, so a warning that should not appear fails the
        // case as well.
        EXPECT_EQ(out.find("Maximum filters per subscription exceeded, ignoring excess filters") !=
                      std::string::npos,
                  c.warning);
        // An empty array, an array without objects and a value that is no array all end the same
        // way: a null result and this message.
        if (c.filter_count == 0) {
            EXPECT_EQ(sub, nullptr);
            EXPECT_NE(out.find("No valid filters found for subscription"), std::string::npos);
            continue;
        }
        ASSERT_NE(sub, nullptr);
        int chain = 0;
        // The chain is walked and compared apart from filter_count, since the two are kept
        // separately and must agree.
        for (const subscription_filter_t* f = sub->filters; f != nullptr; f = f->next) ++chain;
        EXPECT_EQ(chain, c.filter_count);
        EXPECT_EQ(sub->filter_count, c.filter_count);
        // It was never added to the manager, so the test still owns it.
        free_subscription(sub);
    }
}

TEST_F(SubscriptionManager, KeepsIdsWholeAndRefusesNullArguments) {
    // The whole string is compared below, so an id cut short by even one character would show.
    const std::string id64(64, 'x');
    subscription_t* sub = make(id64.c_str(), wsi_of(connection_a), "[{}]");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(std::string(sub->id), id64);
    EXPECT_STREQ(sub->client_ip, "127.0.0.1");
    EXPECT_EQ(sub->active, 1);
    free_subscription(sub);
    json_ptr filters(cJSON_Parse("[{}]"));
    // Each of these three calls leaves out one required argument. The client address is null in
    // all of them but is not the reason for the refusal: a subscription may lack one.
    EXPECT_EQ(create_subscription(nullptr, wsi_of(connection_a), filters.get(), nullptr), nullptr);
    EXPECT_EQ(create_subscription("x", nullptr, filters.get(), nullptr), nullptr);
    EXPECT_EQ(create_subscription("x", wsi_of(connection_a), nullptr, nullptr), nullptr);
    EXPECT_EQ(add_subscription_to_manager(nullptr), -1);
    EXPECT_EQ(remove_subscription_from_manager(nullptr, nullptr), -1);
    // Passes if it returns at all.
    free_subscription(nullptr);
}

TEST_F(SubscriptionManager, GlobalLimitRecoversAfterOneRemoval) {
    for (int i = 0; i < MAX_TOTAL_SUBSCRIPTIONS; ++i) {
        const std::string id = "s" + std::to_string(i);
        ASSERT_EQ(add_subscription_to_manager(make(id.c_str(), wsi_of(connection_a), "[{}]")), 0);
    }
    EXPECT_EQ(manager_count(), MAX_TOTAL_SUBSCRIPTIONS);
    // The limit applies to adding, not to creating, so this succeeds with the manager full.
    subscription_t* extra = make("extra", wsi_of(connection_a), "[{}]");
    CaptureStdout();
    // A refused subscription stays with the caller, unharmed; the same pointer is added again
    // below.
    EXPECT_EQ(add_subscription_to_manager(extra), -1);
    EXPECT_NE(GetCapturedStdout().find("Maximum total subscriptions reached"), std::string::npos);
    EXPECT_EQ(manager_count(), MAX_TOTAL_SUBSCRIPTIONS);

    // An entry from inside the list, neither its head nor its tail. This needs a limit well above
    // 17.
    EXPECT_EQ(remove_subscription_from_manager("s17", wsi_of(connection_a)), 0);
    EXPECT_EQ(add_subscription_to_manager(extra), 0);
    EXPECT_EQ(manager_count(), MAX_TOTAL_SUBSCRIPTIONS);
    // The latest addition stands at the head of the list.
    EXPECT_EQ(g_subscription_manager.active_subscriptions, extra);
}

TEST_F(SubscriptionManager, RemovalTakesTheNewestOfThatConnection) {
    subscription_t* older = make("dup", wsi_of(connection_a), R"([{"kinds":[1]}])");
    subscription_t* other = make("dup", wsi_of(connection_b), R"([{"kinds":[2]}])");
    subscription_t* newer = make("dup", wsi_of(connection_a), R"([{"kinds":[3]}])");
    // Each addition goes to the front, so the list now reads newer, other, older.
    for (subscription_t* s : {older, other, newer}) ASSERT_EQ(add_subscription_to_manager(s), 0);

    CaptureStdout();
    // Both newer and older match this id and connection; the first one met from the head goes.
    EXPECT_EQ(remove_subscription_from_manager("dup", wsi_of(connection_a)), 0);
    EXPECT_NE(GetCapturedStdout().find("Removed subscription 'dup' (total: 2)"), std::string::npos);
    // What is left: connection b's, then connection a's older one.
    ASSERT_EQ(g_subscription_manager.active_subscriptions, other);
    EXPECT_EQ(other->next, older);

    EXPECT_EQ(remove_subscription_from_manager("dup", wsi_of(connection_b)), 0);
    EXPECT_EQ(g_subscription_manager.active_subscriptions, older);
    CaptureStdout();
    // Connection a still has a "dup", but with a connection given the id alone is not enough.
    EXPECT_EQ(remove_subscription_from_manager("dup", wsi_of(connection_b)), -1);
    EXPECT_NE(GetCapturedStdout().find("Subscription 'dup' not found for removal"),
              std::string::npos);
    EXPECT_EQ(manager_count(), 1);
    // Without a connection the id alone decides.
    EXPECT_EQ(remove_subscription_from_manager("dup", nullptr), 0);
    EXPECT_EQ(manager_count(), 0);
}

TEST_F(SubscriptionManager, ClosingConnectionRemovesOnlyItsOwn) {
    per_session_data pss{};
    // The session is set up by hand, without a server, so its lock has to be initialised here and
    // destroyed at the end.
    pthread_mutex_init(&pss.session_lock, nullptr);
    for (const char* id : {"one", "two", "three"}) {
        subscription_t* sub = make(id, wsi_of(connection_a), "[{}]");
        ASSERT_EQ(add_subscription_to_manager(sub), 0);
        // Links the subscription into the session's own list, which is separate from the
        // manager's. Pushing at the front leaves the order three, two, one.
        sub->session_next = pss.subscriptions;
        pss.subscriptions = sub;
        pss.subscription_count += 1;
    }
    // Shares the id "two" with the closing connection, so a removal by id alone could take the
    // wrong one.
    subscription_t* bystander = make("two", wsi_of(connection_b), "[{}]");
    ASSERT_EQ(add_subscription_to_manager(bystander), 0);

    CaptureStdout();
    // remove_connection_subscriptions is called with the session's lock already held by its
    // caller.
    pthread_mutex_lock(&pss.session_lock);
    remove_connection_subscriptions(wsi_of(connection_a), &pss);
    pthread_mutex_unlock(&pss.session_lock);
    const std::string out = GetCapturedStdout();
    // Four are registered at first, so the totals 3, 2 and 1 also fix the order of removal: that
    // of the session's list.
    for (const char* line :
         {"Removed subscription 'three' (total: 3)", "Removed subscription 'two' (total: 2)",
          "Removed subscription 'one' (total: 1)"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    // This would show a removal tried twice or with the wrong connection.
    EXPECT_EQ(out.find("not found"), std::string::npos);
    EXPECT_EQ(g_subscription_manager.active_subscriptions, bystander);
    EXPECT_EQ(bystander->next, nullptr);
    pthread_mutex_destroy(&pss.session_lock);
}

TEST_F(SubscriptionManager, BroadcastWithoutMatchesSendsNothing) {
    json_ptr event(cJSON_Parse(R"({"id":"aa","kind":1,"pubkey":"bb","tags":[]})"));
    CaptureStdout();
    EXPECT_EQ(broadcast_event_to_subscriptions(event.get()), 0);
    EXPECT_EQ(broadcast_event_to_subscriptions(nullptr), 0);
    // The filter wants kind 7 and the event has kind 1, so there is now a subscription to look at
    // but still no match.
    ASSERT_EQ(add_subscription_to_manager(make("k7", wsi_of(connection_a), R"([{"kinds":[7]}])")),
              0);
    // Adding prints a line of its own. The capture is ended and started again so that the second
    // broadcast can be held to printing nothing.
    const std::string before = GetCapturedStdout();
    CaptureStdout();
    EXPECT_EQ(broadcast_event_to_subscriptions(event.get()), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(before.find("Broadcasted"), std::string::npos);
}

// forget_rolled_back_transaction changes records in the manager's list, so it waits for
// subscriptions_lock like every other walk of it. The wait is bounded: without the lock the
// records change at once, and that is what the test sees.
TEST_F(SubscriptionManager, ForgettingARolledBackTransactionWaitsForTheLock) {
    subscription_t* sub = make("held", wsi_of(connection_a), "[{}]");
    ASSERT_EQ(add_subscription_to_manager(sub), 0);
    sub->created_row_id = 5;
    // The number has to equal the one passed to forget_rolled_back_transaction below; it marks row
    // 5 as written in that transaction.
    sub->created_txn = 9;
    std::atomic<bool> done{false};
    pthread_mutex_lock(&g_subscription_manager.subscriptions_lock);
    std::thread forgetter([&done] {
        forget_rolled_back_transaction(9);
        done = true;
    });
    // Up to 100 waits of 2 ms, about 200 ms. The loop ends early only when the thread got through
    // despite the lock, so a passing run takes the full time.
    for (int i = 0; i < 100 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Read before the unlock; afterwards the thread may finish at any moment and the value would
    // prove nothing.
    const bool finished_under_the_lock = done;
    // Must come before the join, or the join would wait for a thread that is itself waiting for
    // this lock.
    pthread_mutex_unlock(&g_subscription_manager.subscriptions_lock);
    forgetter.join();
    EXPECT_FALSE(finished_under_the_lock);
    // Read only after the join, so the thread's writes are complete and visible.
    EXPECT_EQ(sub->created_row_id, 0);
    EXPECT_EQ(sub->created_txn, 0u);
}

}  // namespace
