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

// Quarantine cool-offs: the first, doubled for each further quarantine of the
// same GPU up to the longest.
inline constexpr std::chrono::seconds FIRST_COOL_OFF{60};
inline constexpr std::chrono::seconds LONGEST_COOL_OFF{30 * 60};

// What a GPU does now: "mining", "paused" (at its temperature limit),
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

// The cool-off before the n-th quarantine's probe (n >= 1): `first` doubled
// n - 1 times, at most LONGEST_COOL_OFF.
std::chrono::seconds cool_off_for(std::uint64_t n, std::chrono::seconds first = FIRST_COOL_OFF);

} // namespace zelk
