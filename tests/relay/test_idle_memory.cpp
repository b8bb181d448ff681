// Idle memory release: the heap is trimmed once each time the last open connection has closed,
// never while a connection is open, and not again until another closes.
#include <gtest/gtest.h>

#include "idle_memory.h"

namespace {

enum step_t { OPEN, CLOSE, PASS };

struct idle_case_t {
    const char* name;
    step_t step;
    bool trims;  // for PASS: whether that service pass trims
};

// One run of a relay's life, in order: the counter is process-wide.
const idle_case_t IDLE_STEPS[] = {
    {"start-up pass, nothing closed yet", PASS, false},
    {"first connection", OPEN, false},
    {"second connection", OPEN, false},
    {"pass with two open", PASS, false},
    {"one closes", CLOSE, false},
    {"pass with one still open", PASS, false},
    {"the last closes", CLOSE, false},
    {"pass once idle trims", PASS, true},
    {"later idle passes do not", PASS, false},
    {"a connection comes and goes", OPEN, false},
    {"and closes", CLOSE, false},
    {"idle again: trims again", PASS, true},
};

TEST(IdleMemory, TrimsOnceEachTimeTheLastConnectionCloses) {
    for (const auto& c : IDLE_STEPS) {
        SCOPED_TRACE(c.name);
        if (c.step == OPEN) note_connection_opened();
        if (c.step == CLOSE) note_connection_closed();
        if (c.step == PASS) {
            EXPECT_EQ(release_idle_memory(), c.trims);
        }
    }
}

}  // namespace
