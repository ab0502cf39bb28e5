#include "devfee/coordinator/gpu_health.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelk {
namespace {

using Celsius = std::vector<std::uint32_t>;

TEST(GpuHealth, HeatLimitsPerGpu) {
    const auto one = heat_limits(Celsius{90}, Celsius{}, 3).value();
    ASSERT_EQ(one.size(), 3u);
    for (const auto& limit : one) {
        ASSERT_TRUE(limit.has_value());
        EXPECT_EQ(limit->limit_c, 90u);
        EXPECT_EQ(limit->resume_c, 80u) << "10 below the limit without --temp-resume";
    }
    const auto each = heat_limits(Celsius{90, 85}, Celsius{70}, 2).value();
    EXPECT_EQ(each[1]->limit_c, 85u);
    EXPECT_EQ(each[1]->resume_c, 70u);
    EXPECT_EQ(heat_limits(Celsius{40}, Celsius{}, 1).value()[0]->resume_c, 30u);
    const auto off = heat_limits(Celsius{}, Celsius{}, 2).value();
    EXPECT_FALSE(off[0] || off[1]);

    EXPECT_EQ(heat_limits(Celsius{90, 85, 80}, Celsius{}, 2).error().full_text(),
              "--temp-limit has 3 values for 2 selected GPUs");
    EXPECT_EQ(heat_limits(Celsius{90}, Celsius{70, 60}, 1).error().full_text(),
              "--temp-resume has 2 values for 1 selected GPU");
}

TEST(GpuHealth, PausesAtTheLimitAndResumesAtTheResumeTemperature) {
    GpuHealth health;
    health.heat = HeatLimit{90, 75};
    struct Step {
        std::uint32_t celsius;
        const char* line; // empty: none
        GpuState state;
    };
    const Step steps[] = {
        {89, "", GpuState::Mining},
        {90, "GPU1 paused \u00B7 90\u00B0C >= limit 90\u00B0C", GpuState::Paused},
        {95, "", GpuState::Paused},
        {76, "", GpuState::Paused},
        {75, "GPU1 resumed \u00B7 75\u00B0C", GpuState::Mining},
        {89, "", GpuState::Mining},
        {91, "GPU1 paused \u00B7 91\u00B0C >= limit 90\u00B0C", GpuState::Paused},
    };
    for (const Step& step : steps) {
        const auto line = apply_temperature(health, 1, step.celsius);
        EXPECT_EQ(line.value_or(""), step.line) << step.celsius;
        EXPECT_EQ(health.state(), step.state) << step.celsius;
        EXPECT_EQ(health.temperature_c, step.celsius);
    }
    EXPECT_EQ(health.pauses, 2u);

    // Without a limit a reading is only recorded.
    GpuHealth free;
    EXPECT_FALSE(apply_temperature(free, 0, 120).has_value());
    EXPECT_TRUE(free.mining());
}

TEST(GpuHealth, StatesInOrderOfPrecedence) {
    GpuHealth health;
    EXPECT_EQ(gpu_state_name(health.state()), "mining");
    health.hot = true;
    EXPECT_EQ(gpu_state_name(health.state()), "paused");
    health.quarantined = true;
    EXPECT_EQ(gpu_state_name(health.state()), "quarantined");
    health.hung = true;
    EXPECT_EQ(gpu_state_name(health.state()), "hung");
}

TEST(GpuHealth, CoolOffDoublesUpToHalfAnHour) {
    using std::chrono::seconds;
    EXPECT_EQ(cool_off_for(1), seconds(60));
    EXPECT_EQ(cool_off_for(2), seconds(120));
    EXPECT_EQ(cool_off_for(5), seconds(960));
    EXPECT_EQ(cool_off_for(6), seconds(1800));
    EXPECT_EQ(cool_off_for(1000), seconds(1800));
    EXPECT_EQ(cool_off_for(3, seconds(1)), seconds(4));
}

} // namespace
} // namespace zelk
