// The operator lane's active pool and the gate its pollers wait at before a
// retry: what ends the wait, and that a move or a stop from another thread
// ends it at once rather than at the deadline.

#include "devfee/pool/failover/active_pool.hpp"

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = ActivePool::Clock;

TEST(ActivePool, StartsOnThePrimaryAndFollowsMoves) {
    ActivePool active;
    EXPECT_EQ(active.get(), 0u);
    active.set(2);
    EXPECT_EQ(active.get(), 2u);
}

TEST(ActivePool, AWaitWithNothingHappeningEndsAtItsDeadline) {
    ActivePool active;
    active.set(1);
    std::stop_source stop;
    EXPECT_EQ(active.wait_while_active(1, Clock::now() + 20ms, stop.get_token()),
              RetryVerdict::Retry);
    EXPECT_EQ(wait_to_retry(nullptr, 3, Clock::now() + 20ms, stop.get_token()),
              RetryVerdict::Retry);
    // A deadline already past does not wait at all.
    EXPECT_EQ(active.wait_while_active(1, Clock::now() - 1s, stop.get_token()),
              RetryVerdict::Retry);
}

TEST(ActivePool, AnotherPoolOrAStopEndsTheWaitBeforeItBegins) {
    ActivePool active;
    active.set(1);
    std::stop_source live;
    EXPECT_EQ(active.wait_while_active(0, Clock::now() + 1h, live.get_token()),
              RetryVerdict::PoolLeft);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(active.wait_while_active(1, Clock::now() + 1h, stopped.get_token()),
              RetryVerdict::Stopped);
    EXPECT_EQ(wait_to_retry(nullptr, 0, Clock::now() + 1h, stopped.get_token()),
              RetryVerdict::Stopped);
    // A stop wins over a move.
    EXPECT_EQ(active.wait_while_active(0, Clock::now() + 1h, stopped.get_token()),
              RetryVerdict::Stopped);
}

// A waiter on another thread with an hour to wait: what the test does next
// must end its wait; the result is awaited with a generous bound far below
// the hour.
TEST(ActivePool, AMoveOrAStopFromAnotherThreadWakesAWaiterAtOnce) {
    struct Case {
        const char* name;
        bool with_gate;
        bool move; // else stop
        RetryVerdict expected;
    };
    for (const Case c : {Case{"a move away", true, true, RetryVerdict::PoolLeft},
                         Case{"a stop at the gate", true, false, RetryVerdict::Stopped},
                         Case{"a stop, one pool", false, false, RetryVerdict::Stopped}}) {
        SCOPED_TRACE(c.name);
        ActivePool active;
        active.set(1);
        std::stop_source stop;
        std::promise<void> waiting;
        auto verdict = std::async(std::launch::async, [&] {
            waiting.set_value();
            return wait_to_retry(c.with_gate ? &active : nullptr, 1, Clock::now() + 1h,
                                 stop.get_token());
        });
        waiting.get_future().wait();
        // Whether the waiter has begun to wait or not, the move or the stop
        // ends its wait: it is checked under the gate's lock before waiting.
        if (c.move)
            active.set(2);
        else
            stop.request_stop();
        ASSERT_EQ(verdict.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(verdict.get(), c.expected);
    }
}

} // namespace
} // namespace zelk
