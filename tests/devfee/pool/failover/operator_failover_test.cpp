// The operator failover's set-up and probe schedule: the pools as a run makes
// them, the active pool published in the run's cell, and when the scheduler
// is told to ask the primary again. (The moves with their lines are tested
// through the pool event handling, in pool_events_test.cpp.)

#include "devfee/pool/failover/operator_failover.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk {
namespace {

using namespace std::chrono_literals;

const PoolClock::time_point T0 = PoolClock::time_point(1000h);

LaneEndpoint endpoint(std::string url, bool reusable) {
    LaneEndpoint e;
    e.url = std::move(url);
    e.reusable_share_endpoint = reusable;
    return e;
}

std::string named(std::string_view url) { return "<" + std::string(url) + ">"; }

TEST(OperatorFailover, SetUpNamesEachPoolAndLongPollsOnlyWhereItsUrlAllows) {
    const std::vector<LaneEndpoint> backups = {endpoint("b1", false), endpoint("b2", true)};
    auto cell = std::make_shared<ActivePool>();
    cell->set(2); // whatever it held, a run starts on the primary
    const OperatorPools pools = make_operator_pools(endpoint("primary", true), backups, named, 500,
                                                    FailoverTimes{3s, 7s}, cell);
    ASSERT_EQ(pools.pools.size(), 3u);
    EXPECT_EQ(pools.pools[0].host, "<primary>");
    EXPECT_EQ(pools.pools[0].long_poll_wait_ms, 500u);
    EXPECT_TRUE(pools.pools[0].reusable_endpoint);
    EXPECT_EQ(pools.pools[1].host, "<b1>");
    EXPECT_EQ(pools.pools[1].long_poll_wait_ms, 0u);
    EXPECT_FALSE(pools.pools[1].reusable_endpoint);
    EXPECT_EQ(pools.pools[2].long_poll_wait_ms, 500u);
    EXPECT_TRUE(pools.several());
    EXPECT_EQ(cell->get(), 0u);
    EXPECT_EQ(pools.failover.times().no_work_limit, 3s);
    EXPECT_EQ(pool_host(pools, 1), "<b1>");
    EXPECT_EQ(pool_host(pools, 3), "unknown pool");

    // Without backups there is nothing to move between.
    const OperatorPools single =
        make_operator_pools(endpoint("primary", true), {}, named, 500, {}, cell);
    EXPECT_FALSE(single.several());
    EXPECT_EQ(single.active(), 0u);
}

TEST(OperatorFailover, AMoveIsPublishedInTheRunsCellAndStartsTheProbeSchedule) {
    const std::vector<LaneEndpoint> backups = {endpoint("b1", false)};
    auto cell = std::make_shared<ActivePool>();
    OperatorPools pools = make_operator_pools(endpoint("primary", false), backups, named, 0,
                                              FailoverTimes{2s, 5s}, cell);
    // On the primary: no probe, ever.
    EXPECT_FALSE(take_due_probe(pools, T0 + 1h));
    EXPECT_FALSE(next_probe_at(pools));

    ASSERT_FALSE(pools.failover.on_failure(0, true, T0, T0));
    ASSERT_TRUE(pools.failover.on_failure(0, true, T0, T0 + 2s));
    EXPECT_EQ(pools.active(), 1u);
    EXPECT_EQ(cell->get(), 1u); // what the pollers see

    // The first probe falls due 5 s after the move, the next 5 s after it.
    EXPECT_EQ(next_probe_at(pools), T0 + 7s);
    EXPECT_FALSE(take_due_probe(pools, T0 + 6s));
    EXPECT_TRUE(take_due_probe(pools, T0 + 7s));
    EXPECT_FALSE(take_due_probe(pools, T0 + 8s)); // counted as sent at 7 s
    EXPECT_EQ(next_probe_at(pools), T0 + 12s);
    EXPECT_TRUE(take_due_probe(pools, T0 + 12s));
}

// The pools a reload installs are numbered after the ones they replace: what
// a replaced pool still reports is never taken for a new pool's, its refused
// token is not the lane's, and the moves, probes and their wrap-around stay
// within the new pools.
TEST(OperatorFailover, ReplacementPoolsAreNumberedAfterTheReplacedOnes) {
    auto cell = std::make_shared<ActivePool>();
    OperatorPools old = make_operator_pools(endpoint("a", false), std::vector{endpoint("b", false)},
                                            named, 0, FailoverTimes{2s, 5s}, cell);
    ASSERT_TRUE(old.failover.on_failure(0, true, T0, T0 + 2s)); // on b
    ASSERT_EQ(cell->get(), 1u);

    const std::vector<LaneEndpoint> endpoints = {endpoint("c", true), endpoint("d", false)};
    OperatorPools pools =
        replacement_operator_pools(2, endpoints, named, 700, FailoverTimes{2s, 5s}, cell);
    EXPECT_TRUE(pools.managed());
    EXPECT_EQ(pools.first(), 2u);
    EXPECT_EQ(pools.active(), 2u);
    EXPECT_EQ(cell->get(), 2u); // the old pollers see their pools left
    EXPECT_EQ(pools.pools[0].long_poll_wait_ms, 700u);
    EXPECT_EQ(pool_host(pools, 3), "<d>");
    EXPECT_EQ(pool_host(pools, 1), "a replaced pool");
    for (const std::size_t replaced : {0u, 1u})
        EXPECT_FALSE(pools.failover.takes_template_from(replaced)) << replaced;
    EXPECT_TRUE(pools.failover.takes_template_from(2));
    EXPECT_FALSE(pools.failover.takes_template_from(3));
    EXPECT_FALSE(next_probe_at(pools));

    Console quiet{false, LogLevel::Quiet};
    PoolEvent::PollError refused;
    refused.kind = PoolErrorKind::Unauthorized;
    refused.pool = 1;
    EXPECT_FALSE(is_active_pool_failure(pools, refused, quiet));
    refused.pool = 3;
    EXPECT_TRUE(is_active_pool_failure(pools, refused, quiet));

    // 2 -> 3 -> 2 (never back to 0 or 1), and the primary's answer moves back.
    ASSERT_FALSE(pools.failover.on_failure(1, true, T0, T0 + 10s)); // a replaced pool's
    EXPECT_EQ(pools.failover.on_failure(2, true, T0, T0 + 2s),
              (PoolMove{2, 3, FailoverReason::NoWork}));
    EXPECT_EQ(next_probe_at(pools), T0 + 7s);
    EXPECT_TRUE(pools.failover.takes_template_from(2)); // a probe's answer
    EXPECT_EQ(pools.failover.on_failure(3, true, T0 + 3s, T0 + 5s),
              (PoolMove{3, 2, FailoverReason::NoWork}));
    ASSERT_TRUE(pools.failover.on_failure(2, true, T0 + 6s, T0 + 8s));
    EXPECT_EQ(pools.failover.on_template(2, T0 + 9s),
              (PoolMove{3, 2, FailoverReason::PrimaryAnswered}));
}

} // namespace
} // namespace zelk
