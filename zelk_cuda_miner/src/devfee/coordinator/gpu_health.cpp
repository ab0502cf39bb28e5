/*
 * Tracks each GPU's fitness to mine. Its hung, quarantined and heat flags fold into one state. The
 * temperature option lists are parsed and matched to GPU slots. A heat check pauses and resumes a
 * GPU with hysteresis, or pauses it when readings keep failing. heat_limits builds the limits at
 * set-up and set_heat_limit swaps one later. check_temperature takes each reading and passes good
 * ones to apply_temperature. cool_off_for sizes the wait before a quarantined GPU is probed.
 */
#include "devfee/coordinator/gpu_health.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "console/console_log.hpp"
#include "devfee/coordinator/lane_wait_notice.hpp"
#include "integer_text.hpp"

namespace zelk {

std::string_view gpu_state_name(GpuState state) {
    switch (state) {
    case GpuState::Mining:
        return "mining";
    case GpuState::Paused:
        return "paused";
    case GpuState::Quarantined:
        return "quarantined";
    case GpuState::Hung:
        return "hung";
    }
    // Reached only by a value outside the four enumerators.
    return "mining";
}

// Checked in order of precedence: a hung GPU reports Hung even when it is also quarantined or hot.
GpuState GpuHealth::state() const {
    if (hung) return GpuState::Hung;
    if (quarantined) return GpuState::Quarantined;
    if (hot) return GpuState::Paused;
    return GpuState::Mining;
}

std::string_view pause_reason_name(const GpuHealth& health) {
    if (!health.hot) return "";
    return health.unreadable ? "temperature_unreadable" : "heat";
}

Result<std::vector<std::uint32_t>> parse_celsius_list(std::string_view option,
                                                      std::string_view text, std::uint32_t min,
                                                      std::uint32_t max) {
    std::vector<std::uint32_t> values;
    // Parses and range-checks one comma-separated item at a time; the first bad item ends the
    // parse with an error, and the list ends at the item with no comma after it.
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const auto value = parse_integer<std::uint32_t>(item, 10, PlusSign::Rejected);
        const std::string prefix = option.empty() ? "" : fmt::format("{}: ", option);
        if (!value) return fail(fmt::format("{}\"{}\" is not a decimal temperature", prefix, item));
        if (*value < min || *value > max)
            return fail(fmt::format("{}{} is outside [{}, {}]", prefix, *value, min, max));
        values.push_back(*value);
        if (comma == std::string_view::npos) return values;
        text.remove_prefix(comma + 1);
    }
}

namespace {

// The value of a list for slot `i`: its only value, or its i-th.
std::uint32_t value_for(std::span<const std::uint32_t> list, std::size_t i) {
    return list.size() == 1 ? list[0] : list[i];
}

} // namespace

std::optional<std::string> celsius_lists_error(std::span<const std::uint32_t> limits,
                                               std::span<const std::uint32_t> resumes) {
    if (limits.empty()) {
        if (resumes.empty()) return std::nullopt;
        return "--temp-resume needs --temp-limit";
    }
    if (resumes.empty()) return std::nullopt;
    // Lists may differ in length only when one holds a single value, which then pairs with every
    // entry of the other: limits 90,85 with resume 80 checks 80 < 90 and 80 < 85.
    if (limits.size() != resumes.size() && limits.size() != 1 && resumes.size() != 1)
        return fmt::format("--temp-limit has {} values but --temp-resume has {}", limits.size(),
                           resumes.size());
    const std::size_t n = std::max(limits.size(), resumes.size());
    for (std::size_t i = 0; i < n; ++i)
        if (value_for(resumes, i) >= value_for(limits, i))
            return fmt::format("--temp-resume {} must be below --temp-limit {}",
                               value_for(resumes, i), value_for(limits, i));
    return std::nullopt;
}

Result<std::vector<std::optional<HeatLimit>>> heat_limits(std::span<const std::uint32_t> limits,
                                                          std::span<const std::uint32_t> resumes,
                                                          std::size_t gpus) {
    std::vector<std::optional<HeatLimit>> out(gpus);
    if (limits.empty() && resumes.empty()) return out;
    if (const auto error = celsius_lists_error(limits, resumes)) return fail(*error);
    const auto check_length = [&](std::string_view option,
                                  std::span<const std::uint32_t> list) -> Result<void> {
        if (list.size() > 1 && list.size() != gpus)
            return fail(fmt::format("{} has {} values for {} selected GPU{}", option, list.size(),
                                    gpus, gpus == 1 ? "" : "s"));
        return {};
    };
    ZELK_TRY(check_length("--temp-limit", limits));
    ZELK_TRY(check_length("--temp-resume", resumes));
    for (std::size_t i = 0; i < gpus; ++i) {
        const std::uint32_t limit = value_for(limits, i);
        // Without resume values a GPU resumes TEMP_RESUME_GAP below its limit, floored at
        // TEMP_RESUME_MIN: limit 85 gives 75, and a limit of 25 would give max(25, 30) - 10 = 20.
        const std::uint32_t resume =
            resumes.empty() ? std::max(limit, TEMP_RESUME_MIN + TEMP_RESUME_GAP) - TEMP_RESUME_GAP
                            : value_for(resumes, i);
        out[i] = HeatLimit{limit, resume};
    }
    return out;
}

void set_heat_limit(GpuHealth& health, std::optional<HeatLimit> limit) {
    health.heat = limit;
    if (!limit) health.hot = false;
}

std::optional<std::string> apply_temperature(GpuHealth& health, std::uint32_t ordinal,
                                             std::uint32_t celsius) {
    health.temperature_c = celsius;
    if (!health.heat) return std::nullopt;
    // Hysteresis: with limit 90 and resume 80, a reading of 91 pauses, 85 keeps it paused and 80
    // resumes it.
    if (!health.hot && celsius >= health.heat->limit_c) {
        health.hot = true;
        ++health.pauses;
        return fmt::format("GPU{} paused{}{}\u00B0C >= limit {}\u00B0C", ordinal, SEP, celsius,
                           health.heat->limit_c);
    }
    if (health.hot && celsius <= health.heat->resume_c) {
        health.hot = false;
        return fmt::format("GPU{} resumed{}{}\u00B0C", ordinal, SEP, celsius);
    }
    return std::nullopt;
}

std::vector<HeatLine> check_temperature(GpuHealth& health, std::uint32_t ordinal,
                                        std::optional<std::uint32_t> celsius,
                                        PoolClock::time_point now) {
    std::vector<HeatLine> lines;
    if (celsius) {
        // True only when the current failure streak was announced, its announcement being at or
        // after the streak's start; only then is a recovery worth a line.
        const bool said = health.failed_readings > 0 && health.failure_said_at &&
                          *health.failure_said_at >= health.failing_since;
        health.failed_readings = 0;
        // Clearing `unreadable` first means a GPU paused for an unreadable temperature stays
        // paused, now as a heat pause, until a reading reaches its resume temperature.
        health.unreadable = false;
        const bool was_hot = health.hot;
        // A pause line is a warning and a resume line is not, told apart by whether the GPU was
        // hot before the reading.
        if (auto line = apply_temperature(health, ordinal, *celsius))
            lines.push_back({!was_hot, std::move(*line)});
        else if (said)
            lines.push_back({false, fmt::format("GPU{} temperature readable again{}{}\u00B0C",
                                                ordinal, SEP, *celsius)});
        return lines;
    }
    if (health.failed_readings == 0) health.failing_since = now;
    // The counter saturates instead of wrapping, so a long streak never looks like a fresh one.
    if (health.failed_readings < UINT32_MAX) ++health.failed_readings;
    health.temperature_c.reset();
    const auto failing = now - health.failing_since;
    // failure_said_at is kept across a good reading, so a new streak starting within a minute of
    // the last announcement is first said only once that minute has passed.
    if (!health.failure_said_at || now - *health.failure_said_at >= UNREADABLE_REPEAT) {
        health.failure_said_at = now;
        lines.push_back({true, health.failed_readings == 1
                                   ? fmt::format("GPU{} temperature cannot be read", ordinal)
                                   : fmt::format("GPU{} temperature cannot be read for {}", ordinal,
                                                 wait_duration_text(failing))});
    }
    // Both thresholds must hold: with checks one second apart, failures at 0 s, 1 s and 2 s make
    // three readings over only 2 s, so the pause comes with the fourth at 3 s.
    if (health.heat && !health.hot && health.failed_readings >= UNREADABLE_READINGS_TO_PAUSE &&
        failing >= UNREADABLE_TIME_TO_PAUSE) {
        health.hot = true;
        health.unreadable = true;
        ++health.pauses;
        lines.push_back({true, fmt::format("GPU{} paused{}temperature unreadable", ordinal, SEP)});
    }
    return lines;
}

// Doubling stops once the cap is reached, so a huge n cannot overflow: n = 1 gives 60 s, n = 3
// gives 240 s, and n = 6 would give 1920 s, capped at 1800 s.
std::chrono::seconds cool_off_for(std::uint64_t n, std::chrono::seconds first) {
    std::chrono::seconds cool_off = first;
    for (std::uint64_t i = 1; i < n && cool_off < LONGEST_COOL_OFF; ++i)
        cool_off *= 2;
    return std::min(cool_off, LONGEST_COOL_OFF);
}

} // namespace zelk
