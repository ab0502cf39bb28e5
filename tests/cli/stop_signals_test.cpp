// SIGINT and SIGTERM as the stops of a run: the first asks for the run's stop,
// a further one (or one once the run is stopping on its own) insists. SIGHUP
// as a request to reload the configuration, which stops nothing.

#include "bin/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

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

TEST(StopSignals, SighupCountsAReloadRequestAndStopsNothing) {
    const RunStops stops;
    const auto reloads = std::make_shared<ReloadRequests>();
    auto signals = StopSignals::start(stops, reloads);
    ASSERT_TRUE(signals) << signals.error().full_text();

    for (std::uint64_t n = 1; n <= 2; ++n) {
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (reloads->count() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(reloads->count(), n);
    }
    EXPECT_FALSE(stops.stop.stop_requested());
    EXPECT_FALSE(stops.insist.stop_requested());
    // The stop signals work as before beside it.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(requested_soon(stops.stop.get_token()));
    EXPECT_EQ(reloads->count(), 2u);
}

} // namespace
} // namespace zelk
