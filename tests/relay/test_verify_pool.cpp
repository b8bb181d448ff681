// The verification pool on its own: every job handed to it comes back once with the verdict that
// the service thread's own check gives, whether it arrives alone while every worker sleeps or in
// a burst far larger than the workers (which wake each other rather than each being woken by the
// submitter), and the wake function runs when completed jobs wait.
#include <gtest/gtest.h>
#include <nostr_common.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "event_signer.h"
#include "events/verify_pool.h"
#include "handles.h"

namespace {

std::atomic<int> g_wakes{0};
void count_wake() { g_wakes.fetch_add(1); }

// Events of three kinds of verdict: valid, a signature of another event, a member missing.
std::vector<json_ptr> make_events(int count) {
    const test_signer_t signer = make_test_signer(7);
    const std::string other = sign_test_event(signer, {1700000001, 1, "[]", "other"});
    const std::string other_sig = other.substr(other.find("\"sig\":\"") + 7, 128);
    std::vector<json_ptr> events;
    for (int i = 0; i < count; ++i) {
        test_event_t event;
        event.content = "event " + std::to_string(i);
        std::string text = sign_test_event(signer, event);
        if (i % 3 == 1) {
            const size_t sig = text.find("\"sig\":\"") + 7;
            text.replace(sig, 128, other_sig);
        } else if (i % 3 == 2) {
            text.replace(text.find("\"content\""), 9, "\"contentx\"");
        }
        events.emplace_back(cJSON_Parse(text.c_str()));
    }
    return events;
}

// Takes completed jobs until want have come back or a generous deadline passes.
int take_completed(int want, std::vector<int>* seen) {
    int taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken < want && std::chrono::steady_clock::now() < deadline) {
        verify_job_t* job = verify_pool_take_completed();
        if (job == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (; job != nullptr; job = job->next, ++taken)
            (*seen)[static_cast<size_t>(reinterpret_cast<intptr_t>(job->owner))] += 1;
    }
    return taken;
}

TEST(VerifyPool, EveryJobComesBackOnceWithTheServiceThreadsVerdict) {
    ASSERT_EQ(nostr_init(), NOSTR_SUCCESS);
    struct round_t {
        const char* name;
        int jobs;
    };
    constexpr round_t ROUNDS[] = {{"one job, every worker asleep", 1},
                                  {"fewer jobs than workers", 3},
                                  {"a burst far past the workers", 900},
                                  {"one job again after the burst", 1}};
    int total = 0;
    for (const round_t& r : ROUNDS) total += r.jobs;
    const std::vector<json_ptr> events = make_events(total);
    std::vector<verify_job_t> jobs(static_cast<size_t>(total));
    std::vector<int> seen(static_cast<size_t>(total), 0);
    ASSERT_EQ(verify_pool_start(4, count_wake), 0);
    int next = 0;
    for (const round_t& r : ROUNDS) {
        SCOPED_TRACE(r.name);
        const int first = next;
        for (int i = 0; i < r.jobs; ++i, ++next) {
            verify_job_t& job = jobs[static_cast<size_t>(next)];
            job = {nullptr,
                   events[static_cast<size_t>(next)].get(),
                   {},
                   reinterpret_cast<void*>(static_cast<intptr_t>(next))};
            ASSERT_TRUE(verify_pool_submit(&job));
        }
        ASSERT_EQ(take_completed(r.jobs, &seen), r.jobs);
        for (int i = first; i < next; ++i) {
            const event_check_t own = check_event_for_ingest(events[static_cast<size_t>(i)].get());
            const event_check_t& pooled = jobs[static_cast<size_t>(i)].check;
            EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "job " << i;
            EXPECT_EQ(pooled.reason == nullptr, own.reason == nullptr) << "job " << i;
            if (own.reason != nullptr && pooled.reason != nullptr) {
                EXPECT_STREQ(pooled.reason, own.reason) << "job " << i;
            }
            EXPECT_EQ(pooled.missing_member, own.missing_member) << "job " << i;
        }
        // Lets the workers fall asleep before the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(g_wakes.load(), static_cast<int>(std::size(ROUNDS)));
    verify_pool_stop();
    EXPECT_EQ(verify_pool_threads(), 0);
    nostr_cleanup();
}

}  // namespace
