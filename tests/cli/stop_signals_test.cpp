// SIGINT and SIGTERM as the stops of a run: the first asks for the run's stop,
// a further one (or one once the run is stopping on its own) insists.

#include "bin/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Whether `token` is requested within a generous bound.
bool requested_soon(const std::stop_token& token) {
    std::promise<void> requested;
    std::future<void> done = requested.get_future();
    const std::stop_callback callback(token, [&requested] { requested.set_value(); });
    return done.wait_for(30s) == std::future_status::ready;
}

TEST(StopSignals, FirstSignalStopsAndAFurtherOneInsists) {
    const RunStops stops;
    auto signals = StopSignals::start(stops);
    ASSERT_TRUE(signals) << signals.error().full_text();

    // Sent to the process: only the waiter takes it, every thread has it blocked.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(requested_soon(stops.stop.get_token()));
    EXPECT_FALSE(stops.insist.stop_requested());

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(requested_soon(stops.insist.get_token()));
}

TEST(StopSignals, ASignalWhileTheRunStopsOnItsOwnInsists) {
    const RunStops stops;
    auto signals = StopSignals::start(stops);
    ASSERT_TRUE(signals) << signals.error().full_text();
    stops.stop.request_stop(); // as the wall-clock limit does

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(requested_soon(stops.insist.get_token()));
}

} // namespace
} // namespace zelk
