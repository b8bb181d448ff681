// A test fixture with a relay of its own: started in SetUp unless the fixture says otherwise,
// stopped with SIGINT in TearDown (an orderly stop must exit 0), its log shown on failure.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "relay_process.h"

struct relay_test : ::testing::Test {
    relay_process relay;

    virtual bool start_in_setup() const { return true; }
    void SetUp() override {
        if (start_in_setup()) {
            ASSERT_TRUE(relay.start()) << relay.output() << relay.errors();
        }
    }
    void TearDown() override {
        if (relay.running()) {
            EXPECT_EQ(relay.stop(SIGINT), 0);
        }
        if (HasFailure()) std::cerr << "relay log:\n" << relay.output() << relay.errors();
    }
};
