// What the pool event handling counts for the monitoring API: errors by
// operation and kind, verdicts per GPU, round trips, the last accepted share,
// pools up, and moves between pools.

#include "devfee/pool/pool_metrics.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Builds a submit result with a fixed round trip, so that each table row states only the outcome
// and the GPU.
PoolEvent submit_result(SubmitOutcome outcome, std::uint32_t gpu, Lane lane,
                        std::chrono::nanoseconds rtt) {
    PoolEvent::SubmitResult result;
    result.outcome = std::move(outcome);
    result.gpu = gpu;
    result.lane = lane;
    result.rtt = rtt;
    return PoolEvent{result};
}

// The pool index sizes the lane's pool_up vector, as the next test relies on.
PoolEvent poll_error(PoolErrorKind kind, Lane lane, std::size_t pool) {
    PoolEvent::PollError error;
    error.kind = kind;
    error.lane = lane;
    error.pool = pool;
    return PoolEvent{error};
}

PoolEvent template_from(Lane lane, std::size_t pool) {
    PoolEvent::Template t;
    t.lane = lane;
    t.pool = pool;
    return PoolEvent{t};
}

TEST(PoolMetrics, SubmissionsByVerdictGpuAndKind) {
    using O = SubmitOutcome;
    PoolMetrics m;
    const auto wall = std::chrono::system_clock::time_point(1765000000s);
    const struct {
        SubmitOutcome outcome;
        std::uint32_t gpu;
    } events[] = {
        {O{O::Accepted{}}, 0},
        {O{O::Accepted{}}, 3},
        {O{O::Rejected{"stale", PoolErrorKind::Stale}}, 3},
        {O{O::Rejected{"dup", PoolErrorKind::Duplicate}}, 0},
        {O{O::Rejected{"preparing", PoolErrorKind::Preparing}}, 0},
        {O{O::Rejected{"bad", PoolErrorKind::Other}}, 0},
        {O{O::Timeout{"timed out"}}, 3},
        // Never sent: no verdict, no round trip.
        {O{O::ExpiredLocally{}}, 0},
        {O{O::CancelledLocally{}}, 3},
    };
    // All nine results go to the operator lane at 20ms each, and only on GPUs 0 and 3.
    for (const auto& e : events)
        m.observe(submit_result(e.outcome, e.gpu, Lane::Operator, 20ms), wall);

    using V = ShareVerdict;
    auto at = [](V v) { return static_cast<std::size_t>(v); };
    // gpu_shares is keyed by GPU number: only GPUs 0 and 3 reported, so it holds two entries even
    // though one number is 3.
    ASSERT_EQ(m.gpu_shares.size(), 2u);
    EXPECT_EQ(m.gpu_shares[0][at(V::Accepted)], 1u);
    EXPECT_EQ(m.gpu_shares[0][at(V::Duplicate)], 1u);
    EXPECT_EQ(m.gpu_shares[0][at(V::Rejected)], 2u); // "preparing" and another refusal
    EXPECT_EQ(m.gpu_shares[3][at(V::Accepted)], 1u);
    EXPECT_EQ(m.gpu_shares[3][at(V::Stale)], 1u);
    EXPECT_EQ(m.gpu_shares[3][at(V::Timeout)], 1u);

    const LanePoolMetrics& op = m.lanes[lane_index(Lane::Operator)];
    // Seven of the nine were timed. The two local outcomes never reached the pool, but the timeout
    // still counts a round trip.
    EXPECT_EQ(op.submit_rtt.count, 7u);
    EXPECT_EQ(op.submit_errors[pool_error_kind_index(PoolErrorKind::Stale)], 1u);
    EXPECT_EQ(op.submit_errors[pool_error_kind_index(PoolErrorKind::Duplicate)], 1u);
    EXPECT_EQ(op.submit_errors[pool_error_kind_index(PoolErrorKind::Preparing)], 1u);
    EXPECT_EQ(op.submit_errors[pool_error_kind_index(PoolErrorKind::Other)], 1u);
    // Timeouts are counted apart from submit_errors, which hold only the four refusal kinds.
    EXPECT_EQ(op.submit_timeouts, 1u);
    // The time of the last accepted share is the wall time passed to observe, not a time taken
    // inside it.
    EXPECT_EQ(op.last_accepted, wall);
    const LanePoolMetrics& dev = m.lanes[lane_index(Lane::Developer)];
    // Nothing was observed on the developer lane, so it has no accepted time and no round trips.
    EXPECT_FALSE(dev.last_accepted);
    EXPECT_EQ(dev.submit_rtt.count, 0u);
}

TEST(PoolMetrics, RoundTripBuckets) {
    LatencyHistogram h;
    // On a bound counts in that bucket; past the last bound in the overflow bucket.
    for (const std::chrono::nanoseconds rtt : {1ms, 5ms, 6ms, 100ms, 10000ms, 11000ms})
        h.observe(rtt);
    // 1ms and 5ms both land here because a bound is inclusive. 6ms goes to the next bucket,
    // 10000ms sits exactly on the last bound, and 11000ms overflows.
    EXPECT_EQ(h.buckets[0], 2u);  // <= 0.005
    EXPECT_EQ(h.buckets[1], 1u);  // <= 0.01
    EXPECT_EQ(h.buckets[4], 1u);  // <= 0.1
    EXPECT_EQ(h.buckets[10], 1u); // <= 10
    EXPECT_EQ(h.buckets[11], 1u); // above
    EXPECT_EQ(h.count, 6u);
    // The sum is 0.001 + 0.005 + 0.006 + 0.1 + 10 + 11 = 21.112 seconds.
    EXPECT_NEAR(h.sum_seconds, 21.112, 1e-9);
}

TEST(PoolMetrics, PoolsUpTemplateErrorsAndMoves) {
    PoolMetrics m;
    const auto wall = std::chrono::system_clock::now();
    // A template from pool 0 marks that pool up. The error from pool 2 then grows the vector to
    // three entries and leaves pool 1 unset.
    m.observe(template_from(Lane::Operator, 0), wall);
    m.observe(poll_error(PoolErrorKind::Other, Lane::Operator, 2), wall);
    const LanePoolMetrics& op = m.lanes[lane_index(Lane::Operator)];
    ASSERT_EQ(op.pool_up.size(), 3u);
    EXPECT_EQ(op.pool_up[0], true);
    EXPECT_FALSE(op.pool_up[1]); // never asked
    EXPECT_EQ(op.pool_up[2], false);
    // "Preparing" is an answer: the pool is up.
    m.observe(poll_error(PoolErrorKind::Preparing, Lane::Operator, 2), wall);
    m.observe(poll_error(PoolErrorKind::Other, Lane::Operator, 0), wall);
    EXPECT_EQ(op.pool_up[2], true);
    EXPECT_EQ(op.pool_up[0], false);
    // Other is counted twice, once from pool 2 and once from pool 0. Preparing is still counted as
    // a template error even though it marks the pool up.
    EXPECT_EQ(op.template_errors[pool_error_kind_index(PoolErrorKind::Other)], 2u);
    EXPECT_EQ(op.template_errors[pool_error_kind_index(PoolErrorKind::Preparing)], 1u);
    EXPECT_TRUE(m.lanes[lane_index(Lane::Developer)].pool_up.empty());

    // Going 0→1 and 1→2 count as moves to backup, 2→0 counts as a move to primary, and 2→2 counts
    // as nothing.
    m.note_pool_move(Lane::Operator, 0, 1);
    m.note_pool_move(Lane::Operator, 1, 2);
    m.note_pool_move(Lane::Operator, 2, 2); // no move
    m.note_pool_move(Lane::Operator, 2, 0);
    EXPECT_EQ(op.moves_to_backup, 2u);
    EXPECT_EQ(op.moves_to_primary, 1u);
}

} // namespace
} // namespace zelk
