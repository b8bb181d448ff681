// Seeds for the randomised tests, replayable through OSTREL_SEED.
#include "test_seed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

// Picks the seed from the environment or the system's random source and prints it in both cases.
// An empty OSTREL_SEED counts as unset; for "12x" the seed is 12 and the test fails.
unsigned test_seed(const char* what) {
    unsigned seed = 0;
    const char* text = std::getenv("OSTREL_SEED");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        seed = static_cast<unsigned>(std::strtoul(text, &end, 10));
        EXPECT_EQ(*end, '\0') << "OSTREL_SEED is not a decimal number: " << text;
    } else {
        seed = std::random_device{}();
    }
    std::printf("%s seed: %u (OSTREL_SEED=%u replays it)\n", what, seed, seed);
    return seed;
}
