// The seed of a randomised test: a fresh one each run, or the one in OSTREL_SEED to replay a
// run whose seed a failure printed.
#pragma once

// OSTREL_SEED when it is set (a test failure when it is not a decimal number), else a random
// seed; printed as "<what> seed: N" with how to replay it.
unsigned test_seed(const char* what);
