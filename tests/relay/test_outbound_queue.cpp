// The per-connection outbound queue: order, byte accounting and the cap.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <cstdlib>
#include <string>

#include "net/outbound.h"

namespace {

// A popped message belongs to the caller, so it is copied into a string and freed here; an empty
// queue gives the marker "<empty>".
std::string pop_text(outbound_queue_t* queue) {
    outbound_message_t* message = outbound_queue_pop(queue);
    if (message == nullptr) return "<empty>";
    // The payload starts LWS_PRE bytes in, after the room libwebsockets needs for its frame
    // header; length leaves that room out.
    std::string text(reinterpret_cast<const char*>(outbound_message_bytes(message)) + LWS_PRE,
                     message->length);
    std::free(message);
    return text;
}

TEST(OutboundQueue, KeepsOrderAndCountsBytes) {
    outbound_queue_t queue{};
    ASSERT_EQ(outbound_queue_push(&queue, "first", 5, 100), 0);
    ASSERT_EQ(outbound_queue_push(&queue, "second", 6, 100), 0);
    // Payload bytes only: 5 + 6 = 11.
    EXPECT_EQ(queue.queued_bytes, 11u);
    EXPECT_EQ(pop_text(&queue), "first");
    // Pushed while "second" still waits, so it must land behind it.
    ASSERT_EQ(outbound_queue_push(&queue, "third", 5, 100), 0);
    EXPECT_EQ(pop_text(&queue), "second");
    EXPECT_EQ(pop_text(&queue), "third");
    EXPECT_EQ(pop_text(&queue), "<empty>");
    EXPECT_EQ(queue.queued_bytes, 0u);
    // A tail left behind would point at a message already freed.
    EXPECT_EQ(queue.tail, nullptr);
}

TEST(OutboundQueue, CapIsInclusiveAndOverflowDropsTheBacklog) {
    struct cap_case_t {
        const char* name;
        size_t first, second;
        int second_rc;
    };
    constexpr size_t CAP = 10;
    constexpr cap_case_t CASES[] = {
        {"exactly at the cap", 4, 6, 0},
        {"one byte past the cap", 4, 7, -1},
        {"single message past the cap", 0, 11, -1},
    };
    const std::string bytes(CAP + 1, 'x');
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        outbound_queue_t queue{};
        // Zero means no earlier message: the second then meets an empty queue and exceeds the cap
        // alone.
        if (c.first > 0) {
            ASSERT_EQ(outbound_queue_push(&queue, bytes.data(), c.first, CAP), 0);
        }
        EXPECT_EQ(outbound_queue_push(&queue, bytes.data(), c.second, CAP), c.second_rc);
        if (c.second_rc == 0) {
            EXPECT_EQ(queue.queued_bytes, CAP);
            EXPECT_FALSE(queue.overflowed);
        } else {
            // Past the cap nothing stays queued and nothing more is taken.
            EXPECT_TRUE(queue.overflowed);
            EXPECT_EQ(queue.head, nullptr);
            EXPECT_EQ(queue.queued_bytes, 0u);
            // One byte would fit the emptied queue, so this refusal shows that the overflow lasts.
            EXPECT_EQ(outbound_queue_push(&queue, "y", 1, CAP), -1);
        }
        // Frees the two messages the accepted case leaves queued.
        outbound_queue_clear(&queue);
    }
}

}  // namespace
