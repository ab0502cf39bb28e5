/*
 * Checks plan_round_shares, which splits a phase's remaining nonce count over the GPUs' batch
 * sizes, against a table of expected splits. Each case also checks two rules: no share exceeds its
 * GPU's batch, and the shares sum to the smaller of the remainder and the total batch capacity.
 */
#include "devfee/coordinator/round_plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

namespace zelk {
namespace {

using Shares = std::vector<std::uint64_t>;

TEST(RoundPlan, SplitsTheRemainderFirstFairlyThenTopsUp) {
    struct Case {
        const char* name;
        u128 remainder;
        Shares batches;
        Shares shares;
    };
    const u128 huge = static_cast<u128>(1) << 100;
    // Worked example for the top-up row: 300 over three GPUs is 100 each. The 10-nonce batch caps
    // its share at 10, and the 90 left over go to the third GPU, giving {100, 10, 190}.
    const Case cases[] = {
        {"fair thirds, no top-up", 250, {100, 100, 100}, {84, 83, 83}},
        {"small batch, the other takes the rest", 500, {10, 1000}, {10, 490}},
        {"batches smaller than the remainder", 500, {10, 100}, {10, 100}},
        {"fewer nonces than GPUs", 2, {100, 100, 100}, {1, 1, 0}},
        {"top-up after a small first share", 300, {1000, 10, 1000}, {100, 10, 190}},
        {"one GPU takes min(remainder, batch)", 4194304, {131072}, {131072}},
        {"one GPU, phase end", 5, {131072}, {5}},
        {"no GPU", 100, {}, {}},
        {"nothing left", 0, {8, 8}, {0, 0}},
        // The quotient saturates at 2^64 - 1 before it is capped by the batch.
        {"remainder beyond 64 bits", huge, {4194304, 8192}, {4194304, 8192}},
        {"saturated batch sizes",
         huge,
         {std::numeric_limits<std::uint64_t>::max(), 7},
         {std::numeric_limits<std::uint64_t>::max(), 7}},
    };
    for (const Case& c : cases) {
        const Shares shares = plan_round_shares(c.remainder, c.batches);
        EXPECT_EQ(shares, c.shares) << c.name;
        // The round never crosses the phase boundary and never exceeds a batch.
        u128 sum = 0;
        for (std::size_t i = 0; i < shares.size(); ++i) {
            EXPECT_LE(shares[i], c.batches[i]) << c.name;
            sum += shares[i];
        }
        // Capacity is summed in u128 because the saturated case adds 7 to the largest uint64_t,
        // which would wrap in 64 bits.
        u128 capacity = 0;
        for (auto b : c.batches)
            capacity += b;
        EXPECT_EQ(sum, std::min(c.remainder, capacity)) << c.name;
    }
}

} // namespace
} // namespace zelk
