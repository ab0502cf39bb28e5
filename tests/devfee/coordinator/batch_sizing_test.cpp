#include "devfee/coordinator/batch_sizing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk {
namespace {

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

} // namespace
} // namespace zelk
