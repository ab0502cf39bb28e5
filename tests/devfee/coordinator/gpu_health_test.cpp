/*
 * Tests GPU health tracking. heat_limits expands the temperature options into an optional limit
 * per selected GPU; apply_temperature and check_temperature feed readings into a GpuHealth,
 * pausing at the limit and resuming only at the lower resume temperature, and returning the lines
 * to log. check_temperature also takes failed readings and a time point, so a fake clock drives
 * how long a GPU may stay unreadable before it is paused. state() picks one state from the hot,
 * quarantined and hung flags, and cool_off_for gives a doubling, capped delay.
 */
#include "devfee/coordinator/gpu_health.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

namespace zelk {
namespace {

using Celsius = std::vector<std::uint32_t>;

TEST(GpuHealth, HeatLimitsPerGpu) {
    // One limit applies to all three GPUs; without a resume value each resumes 10 degrees below
    // its limit.
    const auto one = heat_limits(Celsius{90}, Celsius{}, 3).value();
    ASSERT_EQ(one.size(), 3u);
    for (const auto& limit : one) {
        ASSERT_TRUE(limit.has_value());
        EXPECT_EQ(limit->limit_c, 90u);
        EXPECT_EQ(limit->resume_c, 80u) << "10 below the limit without --temp-resume";
    }
    // Two limits map one per GPU, and a single resume value serves both.
    const auto each = heat_limits(Celsius{90, 85}, Celsius{70}, 2).value();
    EXPECT_EQ(each[1]->limit_c, 85u);
    EXPECT_EQ(each[1]->resume_c, 70u);
    EXPECT_EQ(heat_limits(Celsius{40}, Celsius{}, 1).value()[0]->resume_c, 30u);
    // No limits means no heat check for any GPU: every entry is empty.
    const auto off = heat_limits(Celsius{}, Celsius{}, 2).value();
    EXPECT_FALSE(off[0] || off[1]);

    // More values than selected GPUs is an error; the message uses "GPU" for one and "GPUs"
    // otherwise.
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
    // Hysteresis: pause at or above 90, stay paused at 76, resume only at 75 or below; a line is
    // written only on a change of state.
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
    // Two pauses were entered, at 90 and at 91; staying paused does not count again.
    EXPECT_EQ(health.pauses, 2u);

    // Without a limit a reading is only recorded.
    GpuHealth free;
    // A default GpuHealth has no heat limit, so even 120 degrees gives no line and leaves it
    // mining.
    EXPECT_FALSE(apply_temperature(free, 0, 120).has_value());
    EXPECT_TRUE(free.mining());
}

// A fake clock's steps through a GPU's temperature checks: each step's time
// (seconds from the start), its reading (none: the reading failed), the lines
// it writes and the GPU's state after it.
struct CheckStep {
    int at_s;
    std::optional<std::uint32_t> celsius;
    std::vector<HeatLine> lines;
    GpuState state;
};

// All steps share one origin of the pool clock, so each step's time is its offset in seconds.
void run_checks(GpuHealth& health, std::span<const CheckStep> steps) {
    const PoolClock::time_point t0{};
    for (const CheckStep& step : steps) {
        const auto lines =
            check_temperature(health, 1, step.celsius, t0 + std::chrono::seconds(step.at_s));
        EXPECT_EQ(lines, step.lines) << "at " << step.at_s << " s";
        EXPECT_EQ(health.state(), step.state) << "at " << step.at_s << " s";
    }
}

// The two warning lines several unreadable-temperature tests expect.
const HeatLine CANNOT_READ{true, "GPU1 temperature cannot be read"};
const HeatLine UNREADABLE_PAUSE{true, "GPU1 paused \u00B7 temperature unreadable"};

TEST(GpuHealth, UnreadableTemperaturePausesAfterThreeFailedReadingsOverThreeSeconds) {
    GpuHealth health;
    health.heat = HeatLimit{90, 75};
    const std::optional<std::uint32_t> failed;
    // The pause needs three failures and three seconds since the first: failures at 1, 2 and 3 s
    // span two seconds, the one at 4 s spans three and pauses.
    const CheckStep steps[] = {
        {0, 70, {}, GpuState::Mining},
        // Said at once, but one failed reading is no reason to stop.
        {1, failed, {CANNOT_READ}, GpuState::Mining},
        {2, failed, {}, GpuState::Mining},
        // Three failed readings, but over two seconds only.
        {3, failed, {}, GpuState::Mining},
        {4, failed, {UNREADABLE_PAUSE}, GpuState::Paused},
        {30, failed, {}, GpuState::Paused},
        {61, failed, {{true, "GPU1 temperature cannot be read for 60 s"}}, GpuState::Paused},
        // Readable again but above its resume temperature: still paused.
        {62, 80, {{false, "GPU1 temperature readable again \u00B7 80\u00B0C"}}, GpuState::Paused},
        {63, 76, {}, GpuState::Paused},
        {64, 75, {{false, "GPU1 resumed \u00B7 75\u00B0C"}}, GpuState::Mining},
    };
    // Split in two so the pause reason can be checked while the GPU is paused for being
    // unreadable.
    run_checks(health, std::span(steps).first(5));
    EXPECT_EQ(pause_reason_name(health), "temperature_unreadable");
    run_checks(health, std::span(steps).subspan(5));
    EXPECT_EQ(health.pauses, 1u);
    EXPECT_EQ(health.temperature_c, 75u);
    // After resuming there is no pause reason, so the name is empty.
    EXPECT_EQ(pause_reason_name(health), "");
}

TEST(GpuHealth, ManyQuickFailuresStillWaitThreeSecondsAndAReadingStartsTheCountAfresh) {
    GpuHealth health;
    health.heat = HeatLimit{90, 75};
    const std::optional<std::uint32_t> failed;
    const PoolClock::time_point t0{};
    // Ten failures 100 ms apart span only 900 ms, so the GPU keeps mining.
    for (int i = 0; i < 10; ++i)
        (void)check_temperature(health, 1, failed, t0 + std::chrono::milliseconds(100 * i));
    EXPECT_EQ(health.state(), GpuState::Mining) << "ten failures within a second";
    EXPECT_FALSE(health.temperature_c.has_value());
    // A good reading between failures: the count and the time start again.
    EXPECT_EQ(check_temperature(health, 1, 60, t0 + std::chrono::seconds(2)),
              (std::vector<HeatLine>{{false, "GPU1 temperature readable again \u00B7 60\u00B0C"}}));
    // Failures restart at 3 s; no cannot-read line is written within a minute of the line at 0 s.
    for (int s : {3, 4, 5})
        EXPECT_TRUE(check_temperature(health, 1, failed, t0 + std::chrono::seconds(s)).empty())
            << "within the minute of the last line: " << s;
    EXPECT_EQ(health.state(), GpuState::Mining);
    // Three seconds after the first failure at 3 s the GPU pauses.
    EXPECT_EQ(check_temperature(health, 1, failed, t0 + std::chrono::seconds(6)),
              (std::vector<HeatLine>{UNREADABLE_PAUSE}));
    // Readable and hot: the pause goes on, now for heat, without a new pause.
    EXPECT_EQ(check_temperature(health, 1, 95, t0 + std::chrono::seconds(7)),
              (std::vector<HeatLine>{}));
    EXPECT_EQ(health.state(), GpuState::Paused);
    EXPECT_EQ(health.pauses, 1u);
    EXPECT_EQ(pause_reason_name(health), "heat");
}

// Failed readings during a heat pause write the cannot-read line but no pause of their own, and a
// cool reading still resumes.
TEST(GpuHealth, AGpuPausedForHeatStaysPausedWhileItsReadingsFail) {
    GpuHealth health;
    health.heat = HeatLimit{90, 75};
    const std::optional<std::uint32_t> failed;
    const CheckStep steps[] = {
        {0, 92, {{true, "GPU1 paused \u00B7 92\u00B0C >= limit 90\u00B0C"}}, GpuState::Paused},
        {1, failed, {CANNOT_READ}, GpuState::Paused},
        {2, failed, {}, GpuState::Paused},
        {5, failed, {}, GpuState::Paused},
        {6, 70, {{false, "GPU1 resumed \u00B7 70\u00B0C"}}, GpuState::Mining},
    };
    run_checks(health, steps);
    EXPECT_EQ(health.pauses, 1u);
}

// Each flag set outranks the ones before: hung over quarantined over paused over mining.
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

// The delay is 60 s doubled per step, 60 x 2^(n-1): n = 5 gives 960, n = 6 would give 1920 and is
// capped at 1800. A second argument replaces the 60 s base: 1 s for n = 3 gives 4.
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
