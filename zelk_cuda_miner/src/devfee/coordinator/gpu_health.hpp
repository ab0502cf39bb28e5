#pragma once
// Each GPU's fitness to take batches: heat protection (--temp-limit,
// --temp-resume) and the quarantine of a faulty GPU (--gpu-fault quarantine).
// The scheduler keeps one GpuHealth per GPU slot in its books and consults it
// when it plans a round: only a GPU whose state is `Mining` gets a batch. Only
// the scheduler thread touches these records; the monitoring API sees copies
// in its snapshots.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli.hpp"
#include "devfee/pool/pool_event.hpp"
#include "error.hpp"

namespace zelk {

// The bounds of the temperature options, in degrees Celsius.
inline constexpr std::uint32_t TEMP_LIMIT_MIN = 40;
inline constexpr std::uint32_t TEMP_LIMIT_MAX = 100;
inline constexpr std::uint32_t TEMP_RESUME_MIN = 20;
// Without --temp-resume a GPU resumes this far below its limit.
inline constexpr std::uint32_t TEMP_RESUME_GAP = 10;
// How often the temperatures are read while heat protection is on.
inline constexpr std::chrono::seconds HEAT_CHECK_INTERVAL{1};

// A GPU under heat protection whose temperature cannot be read is paused once
// this many readings in a row have failed over at least this long (a single
// failed reading is no reason to stop a GPU), and said at most once a
// minute while its readings fail.
inline constexpr std::uint32_t UNREADABLE_READINGS_TO_PAUSE = 3;
inline constexpr std::chrono::seconds UNREADABLE_TIME_TO_PAUSE{3};
inline constexpr std::chrono::seconds UNREADABLE_REPEAT{60};

// Quarantine cool-offs: the first, doubled for each further quarantine of the
// same GPU up to the longest.
inline constexpr std::chrono::seconds FIRST_COOL_OFF{60};
inline constexpr std::chrono::seconds LONGEST_COOL_OFF{30 * 60};

// What a GPU does now: "mining", "paused" (at its temperature limit, or its
// temperature unreadable),
// "quarantined" (set aside after a fault) or "hung" (it never returned a batch;
// its worker is abandoned).
enum class GpuState : std::uint8_t { Mining, Paused, Quarantined, Hung };
inline constexpr std::size_t GPU_STATE_COUNT = 4;
std::string_view gpu_state_name(GpuState state);

struct HeatLimit {
    std::uint32_t limit_c = 0;  // paused at or above
    std::uint32_t resume_c = 0; // resumed at or below; below limit_c
};

struct GpuHealth {
    std::optional<HeatLimit> heat;              // heat protection of this GPU, if asked for
    std::optional<std::uint32_t> temperature_c; // the last reading heat protection took
    bool hot = false;                           // paused by heat protection
    bool unreadable = false;                    // paused because its temperature could not be read
    // Failed readings in a row, since when, and when that was last said.
    std::uint32_t failed_readings = 0;
    PoolClock::time_point failing_since{};
    std::optional<PoolClock::time_point> failure_said_at;
    bool quarantined = false;
    bool hung = false; // quarantined for a missed deadline and no late answer yet
    std::uint64_t pauses = 0;
    std::uint64_t quarantines = 0;
    std::string quarantine_reason;          // the error that set it aside last
    PoolClock::time_point readmission_at{}; // when a quarantined GPU is probed
    std::chrono::seconds cool_off{0};       // the last cool-off

    GpuState state() const;
    bool mining() const { return state() == GpuState::Mining; }
};

// Why heat protection holds a GPU: "heat", "temperature_unreadable", or ""
// when it does not.
std::string_view pause_reason_name(const GpuHealth& health);

// A comma list of decimal degrees Celsius, each within [min, max]:
// "--temp-limit: 120 is outside [40, 100]", "--temp-limit: \"9x\" is not a
// decimal temperature" (without the prefix when `option` is empty).
Result<std::vector<std::uint32_t>> parse_celsius_list(std::string_view option,
                                                      std::string_view text, std::uint32_t min,
                                                      std::uint32_t max);

// Why the two temperature lists do not go together, if they do not: resume
// given without limit, lists of different lengths (other than one value), or
// a resume value not below its limit. Lists may still be longer than the GPUs
// selected; that is checked at set-up (heat_limits).
std::optional<std::string> celsius_lists_error(std::span<const std::uint32_t> limits,
                                               std::span<const std::uint32_t> resumes);

// The heat limit of each of `gpus` GPU slots (none when no limit is given): a
// single value serves every GPU, a list must have one value per GPU ("--temp-limit
// has 3 values for 2 selected GPUs").
Result<std::vector<std::optional<HeatLimit>>> heat_limits(std::span<const std::uint32_t> limits,
                                                          std::span<const std::uint32_t> resumes,
                                                          std::size_t gpus);

// A new heat limit for a GPU while the run goes on (a configuration reload):
// none ends its heat protection, and a pause for heat with it; another limit
// decides from the next reading.
void set_heat_limit(GpuHealth& health, std::optional<HeatLimit> limit);

// Applies a temperature reading of GPU `ordinal`: the line to write when it
// pauses ("GPU1 paused · 91°C >= limit 90°C") or resumes ("GPU1 resumed ·
// 74°C"), none otherwise.
std::optional<std::string> apply_temperature(GpuHealth& health, std::uint32_t ordinal,
                                             std::uint32_t celsius);

// A line a temperature check writes: a warning, or news that all is well again.
struct HeatLine {
    bool warning = true;
    std::string text;
    friend bool operator==(const HeatLine&, const HeatLine&) = default;
};

// A heat check of GPU `ordinal` at `now` under heat protection: `celsius` is
// the reading, none when it failed. A reading goes to apply_temperature. A
// failed one is said at once and then once a minute while the readings fail
// ("GPU1 temperature cannot be read", "GPU1 temperature cannot be read for
// 3 min"); after UNREADABLE_READINGS_TO_PAUSE failures over at least
// UNREADABLE_TIME_TO_PAUSE the GPU pauses ("GPU1 paused · temperature
// unreadable") until a reading shows it at or below its resume temperature,
// for a limit that cannot be checked is not enforced. A reading after a said
// failure that changes nothing else is news too ("GPU1 temperature readable
// again · 64°C").
std::vector<HeatLine> check_temperature(GpuHealth& health, std::uint32_t ordinal,
                                        std::optional<std::uint32_t> celsius,
                                        PoolClock::time_point now);

// The cool-off before the n-th quarantine's probe (n >= 1): `first` doubled
// n - 1 times, at most LONGEST_COOL_OFF.
std::chrono::seconds cool_off_for(std::uint64_t n, std::chrono::seconds first = FIRST_COOL_OFF);

} // namespace zelk
