// The token buckets on a clock the test moves: burst and refill, addresses and pubkeys with
// buckets of their own, a refusal that takes no token from the other buckets, the closing past
// a multiple of the burst within its window, the bounded table, and the connection cap.
#include <gtest/gtest.h>

#include <string>

#include "access/rate_limit.h"
#include "relay_limits.h"

namespace {

constexpr int64_t MINUTE_MS = 60 * 1000;

rate_limit_settings_t settings_with(rate_rule_t address_events, rate_rule_t pubkey_events = {},
                                    int64_t close_multiple = 0) {
    rate_limit_settings_t s = default_rate_limit_settings();
    s.address[RATE_EVENT] = address_events;
    s.pubkey[RATE_EVENT] = pubkey_events;
    s.close_multiple = close_multiple;
    return s;
}

struct limiter_fixture : ::testing::Test {
    rate_limiter_t limiter;
    int64_t now = 1000000;
    void start(const rate_limit_settings_t& s, size_t capacity = MAX_RATE_LIMIT_BUCKETS) {
        rate_limiter_reset(&limiter, s, capacity);
    }
    rate_verdict_t take(const char* address, rate_class_t cls = RATE_EVENT) {
        return rate_limit_take(&limiter, cls, address, nullptr, 0, now);
    }
    rate_verdict_t take_as(const char* address, const unsigned char* pubkey) {
        const unsigned char* const pubkeys[] = {pubkey};
        return rate_limit_take(&limiter, RATE_EVENT, address, pubkeys, 1, now);
    }
    // How many messages in a row pass.
    int passing(const char* address) {
        int n = 0;
        while (n < 1000 && take(address) == RATE_ALLOW) ++n;
        return n;
    }
};

using RateLimit = limiter_fixture;

TEST_F(RateLimit, BurstThenRefillAtTheRate) {
    start(settings_with({60, 5}));  // one a second, five at once
    EXPECT_EQ(passing("192.0.2.1"), 5);
    now += 999;
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);
    now += 1;
    EXPECT_EQ(take("192.0.2.1"), RATE_ALLOW);
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);
    now += 10 * MINUTE_MS;  // a long pause refills to the burst, not past it
    EXPECT_EQ(passing("192.0.2.1"), 5);
}

TEST_F(RateLimit, BurstZeroStandsForAMinutesWorth) {
    start(settings_with({7, 0}));
    EXPECT_EQ(passing("192.0.2.1"), 7);
}

TEST_F(RateLimit, AddressesAndClassesHaveBucketsOfTheirOwn) {
    rate_limit_settings_t s = settings_with({60, 2});
    s.address[RATE_REQ] = {60, 1};
    start(s);
    EXPECT_EQ(passing("192.0.2.1"), 2);
    EXPECT_EQ(passing("192.0.2.2"), 2);
    EXPECT_EQ(take("192.0.2.1", RATE_REQ), RATE_ALLOW);
    EXPECT_EQ(take("192.0.2.1", RATE_REQ), RATE_REFUSE);
}

TEST_F(RateLimit, RulesOffAllowEverything) {
    start(default_rate_limit_settings());
    EXPECT_FALSE(rate_limits_on(limiter.settings));
    EXPECT_EQ(passing("192.0.2.1"), 1000);
    EXPECT_TRUE(limiter.buckets.empty());
}

TEST_F(RateLimit, EachPubkeyHasItsBucketAcrossAddresses) {
    start(settings_with({}, {60, 2}));
    unsigned char alice[32] = {1};
    unsigned char bob[32] = {2};
    EXPECT_EQ(take_as("192.0.2.1", alice), RATE_ALLOW);
    EXPECT_EQ(take_as("192.0.2.2", alice), RATE_ALLOW);  // another address, the same key
    EXPECT_EQ(take_as("192.0.2.3", alice), RATE_REFUSE);
    EXPECT_EQ(take_as("192.0.2.3", bob), RATE_ALLOW);
    EXPECT_EQ(take("192.0.2.3"), RATE_ALLOW);  // unauthenticated: no pubkey rule applies
}

// A message refused by one bucket takes no token from the others, so a client held back by
// its pubkey's budget does not also drain its address's.
TEST_F(RateLimit, RefusalTakesNothingFromTheOtherBuckets) {
    start(settings_with({60, 3}, {60, 1}));
    unsigned char alice[32] = {1};
    EXPECT_EQ(take_as("192.0.2.1", alice), RATE_ALLOW);
    EXPECT_EQ(take_as("192.0.2.1", alice), RATE_REFUSE);
    EXPECT_EQ(take_as("192.0.2.1", alice), RATE_REFUSE);
    EXPECT_EQ(passing("192.0.2.1"), 2);  // three less the one that passed
}

TEST_F(RateLimit, ClosesPastTheMultipleWithinTheWindow) {
    start(settings_with({60, 2}, {}, 3));  // more than 6 refusals close
    EXPECT_EQ(passing("192.0.2.1"), 2);    // and its first refusal
    for (int i = 2; i < 6; ++i) EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE) << i;
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);  // the sixth: at the multiple, not past it
    EXPECT_EQ(take("192.0.2.1"), RATE_CLOSE);
}

TEST_F(RateLimit, RefusalsOfAnEarlierWindowDoNotCount) {
    start(settings_with({1, 2}, {}, 1));  // more than 2 refusals close
    EXPECT_EQ(passing("192.0.2.1"), 2);   // and its first refusal
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);
    now += RATE_REFUSAL_WINDOW_SECONDS * 1000 - 1;  // still refilling: under one token
    EXPECT_EQ(take("192.0.2.1"), RATE_CLOSE);
    start(settings_with({1, 2}, {}, 1));
    EXPECT_EQ(passing("192.0.2.1"), 2);
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);
    now += RATE_REFUSAL_WINDOW_SECONDS * 1000;  // a new window, and a token again
    EXPECT_EQ(take("192.0.2.1"), RATE_ALLOW);
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);
}

// At capacity the least recently used bucket goes; the ones in use stay.
TEST_F(RateLimit, TableKeepsTheRecentlyUsedWithinItsCapacity) {
    start(settings_with({1, 1}), 3);
    EXPECT_EQ(take("192.0.2.1"), RATE_ALLOW);
    EXPECT_EQ(take("192.0.2.2"), RATE_ALLOW);
    EXPECT_EQ(take("192.0.2.3"), RATE_ALLOW);
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);  // used again: now the most recent
    EXPECT_EQ(take("192.0.2.4"), RATE_ALLOW);   // pushes out 192.0.2.2
    EXPECT_EQ(limiter.buckets.size(), 3u);
    EXPECT_EQ(take("192.0.2.1"), RATE_REFUSE);
    EXPECT_EQ(take("192.0.2.3"), RATE_REFUSE);
    EXPECT_EQ(take("192.0.2.2"), RATE_ALLOW);  // forgotten, so full again
    EXPECT_EQ(limiter.buckets.size(), limiter.order.size());
}

// A message whose buckets outnumber the capacity still has all of them while it is judged.
TEST_F(RateLimit, MessageWithMoreBucketsThanTheCapacity) {
    start(settings_with({60, 1}, {60, 1}), 1);
    unsigned char alice[32] = {1};
    EXPECT_EQ(take_as("192.0.2.1", alice), RATE_ALLOW);
    EXPECT_EQ(limiter.buckets.size(), 1u);
}

TEST_F(RateLimit, ConnectionCapPerAddress) {
    rate_limit_settings_t s = default_rate_limit_settings();
    s.max_connections_per_address = 2;
    start(s);
    EXPECT_TRUE(rate_limit_connection_opened(&limiter, "192.0.2.1"));
    EXPECT_TRUE(rate_limit_connection_opened(&limiter, "192.0.2.1"));
    EXPECT_FALSE(rate_limit_connection_opened(&limiter, "192.0.2.1"));
    EXPECT_TRUE(rate_limit_connection_opened(&limiter, "192.0.2.2"));
    rate_limit_connection_closed(&limiter, "192.0.2.1");  // the refused one
    EXPECT_FALSE(rate_limit_connection_opened(&limiter, "192.0.2.1"));
    rate_limit_connection_closed(&limiter, "192.0.2.1");
    rate_limit_connection_closed(&limiter, "192.0.2.1");
    EXPECT_TRUE(rate_limit_connection_opened(&limiter, "192.0.2.1"));
    rate_limit_connection_closed(&limiter, "192.0.2.1");
    rate_limit_connection_closed(&limiter, "192.0.2.1");
    rate_limit_connection_closed(&limiter, "192.0.2.1");  // more closes than opens: no harm
    EXPECT_EQ(limiter.connections.count("192.0.2.1"), 0u);
}

}  // namespace
