/*
 * Checks the batch-size rules. batch_bounds turns nonces per thread into a granule and a minimum
 * batch. next_batch_size scales the last batch toward a 30 ms kernel time within those bounds, and
 * whole_waves then snaps a size to whole device waves. Each function gets plain numbers, so every
 * expected value below follows from the bounds of its per-thread case.
 */
#include "devfee/coordinator/batch_sizing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk {
namespace {

// The granule is 128 nonces per unit of per_thread, with 0 treated like 1 and capped at 4194304.
// The minimum is the larger of 8192 and the granule, so 65 gives 8320 for both.
TEST(BatchSizing, GranuleAndBoundsFollowNoncesPerThread) {
    struct Case {
        std::uint32_t per_thread;
        std::uint64_t granule, minimum;
    };
    const Case cases[] = {
        {0, 128, 8192},
        {1, 128, 8192},
        {2, 256, 8192},
        {64, 8192, 8192},
        {65, 8320, 8320},
        {1000, 128000, 128000},
        {32768, 4194304, 4194304},
        {40000, 4194304, 4194304},
        {std::numeric_limits<std::uint32_t>::max(), 4194304, 4194304},
    };
    for (const Case& c : cases) {
        const BatchBounds b = batch_bounds(c.per_thread);
        EXPECT_EQ(b.granule, c.granule) << c.per_thread;
        EXPECT_EQ(b.minimum, c.minimum) << c.per_thread;
    }
}

// The batch is scaled by 30 ms over the measured time, limited to halving or doubling, rounded up
// to a granule multiple and held between the minimum and 4194304. A zero or negative time keeps
// the batch as it is. For example, 131072 at 29.999 ms scales to about 131076, which the granule
// of 256 lifts to 131328.
TEST(BatchSizing, AimsAtThirtyMillisecondsWithinBounds) {
    struct Case {
        const char* name;
        std::uint32_t per_thread;
        std::uint64_t batch;
        double ms;
        std::uint64_t next;
    };
    const Case cases[] = {
        {"on target", 2, 131072, 30.0, 131072},
        {"60 ms halves", 2, 131072, 60.0, 65536},
        {"15 ms doubles", 2, 131072, 15.0, 262144},
        {"5 ms only doubles", 2, 131072, 5.0, 262144},
        {"0 ms keeps", 2, 131072, 0.0, 131072},
        {"-0 ms keeps", 2, 123457, -0.0, 123457},
        {"slow kernel halves at most", 2, 131072, 1e9, 65536},
        {"tiny time doubles at most", 2, 131072, 1e-300, 262144},
        {"rounded up to the granule", 2, 1000, 29.0, 8192},
        {"never below the minimum", 2, 8192, 60.0, 8192},
        {"never above the maximum", 2, 4194304, 5.0, 4194304},
        {"granule 8192: halves to a multiple", 64, 131072, 60.0, 65536},
        {"granule 8192: result below the minimum", 64, 8192, 60.0, 8192},
        {"granule 128000: up to a multiple", 1000, 131072, 30.0, 256000},
        {"granule 128000: halving stays a multiple", 1000, 512000, 60.0, 256000},
        {"granule 128000: minimum", 1000, 128000, 60.0, 128000},
        {"granule 128000: maximum is capped", 1000, 4096000, 15.0, 4194304},
        {"granule capped at 4194304", 40000, 131072, 60.0, 4194304},
        {"granule capped at 4194304, fast", 40000, 4194304, 5.0, 4194304},
        // 5547 x 1.5 = 8320.5 rounds to 8321, which the granule of 128 lifts to 8448
        // (truncating or rounding half to even would stay at 8320).
        {"halves round away from zero", 1, 5547, 20.0, 8448},
        {"saturated batch", 2, std::numeric_limits<std::uint64_t>::max(), 15.0, 4194304},
        {"29.999 ms grows by one granule", 2, 131072, 29.999, 131328},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_batch_size(c.batch, c.ms, batch_bounds(c.per_thread)), c.next) << c.name;
    }
}

// A wave is the device's threads times per_thread, here 82 x 2 x 512 x 2 = 167936. So 1050000
// (6.25 waves) lands on 6 waves (1007616) and 1200000 lands on 7 (1175552). When the nearer
// multiple would break the minimum or twice the previous batch, the other neighbour is taken. From
// 640000 to 1280000, 8 waves (1343488) is nearer but above 1280000, so 7 is chosen.
TEST(BatchSizing, WholeWavesForSeveralDeviceShapes) {
    struct Case {
        const char* name;
        std::uint64_t multiprocessors, blocks_per_multiprocessor, threads_per_block;
        std::uint32_t per_thread;
        std::uint64_t previous, next, expected;
    };
    const Case cases[] = {
        // 82 SMs x 2 blocks x 512 threads x 2 nonces = 167936 a wave.
        {"RTX 3090 rounds down", 82, 2, 512, 2, 1000000, 1050000, 1007616},
        {"RTX 3090 rounds up", 82, 2, 512, 2, 1000000, 1200000, 1175552},
        {"RTX 4090 at the cap", 128, 2, 512, 2, 4194304, 4194304, 4194304},
        {"RTX 5090 below the cap", 170, 2, 512, 2, 4194304, 4194304, 4177920},
        {"first batch, no previous", 82, 2, 512, 2, 0, 1200000, 1175552},
        {"the nearer breaks the factor of two", 82, 2, 512, 2, 640000, 1280000, 1175552},
        {"the nearer breaks the minimum", 3, 2, 512, 2, 8192, 8192, 12288},
        {"below one wave: as it was", 170, 2, 512, 2, 4096, 8192, 8192},
        {"one block per SM", 46, 1, 512, 1, 400000, 500000, 494592},
        {"a small emulated device", 2, 2, 512, 1, 0, 10000, 10240},
    };
    for (const Case& c : cases) {
        const BatchBounds bounds = batch_bounds(c.per_thread);
        const std::uint64_t wave = wave_nonces(
            c.multiprocessors * c.blocks_per_multiprocessor * c.threads_per_block, c.per_thread);
        const std::uint64_t got = whole_waves(c.next, wave, bounds, c.previous);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(got % bounds.granule, 0u) << c.name;
        EXPECT_GE(got, bounds.minimum) << c.name;
        EXPECT_LE(got, MAX_BATCH_NONCES) << c.name;
        // A request smaller than one wave comes back unchanged, so wave alignment is only checked
        // from one wave up.
        if (c.next >= wave) {
            EXPECT_EQ(got % wave, 0u) << c.name;
        }
        // A previous size of 0 marks the first batch, which has no factor-of-two limit.
        if (c.previous != 0) {
            EXPECT_LE(got, 2 * c.previous) << c.name;
            EXPECT_GE(2 * got, c.previous) << c.name;
        }
    }
}

// wave_nonces gives 0 for no threads or for a wave above the largest batch (4096 x 4 x 512 x 2 =
// 16777216). whole_waves leaves the size alone for a zero wave, or for a wave that is not a
// granule multiple (1000 against 256).
TEST(BatchSizing, UnknownOrOversizedWavesLeaveTheBatch) {
    const BatchBounds bounds = batch_bounds(2);
    EXPECT_EQ(wave_nonces(0, 2), 0u);
    EXPECT_EQ(wave_nonces(4096 * 4 * 512, 2), 0u); // more than the largest batch
    EXPECT_EQ(whole_waves(1000000, 0, bounds, 1000000), 1000000u);
    EXPECT_EQ(whole_waves(1000000, 1000, bounds, 1000000), 1000000u); // not a granule multiple
}

} // namespace
} // namespace zelk
