#pragma once
// The two pool lanes. Every template, job, share and counter belongs to one.

#include <cstdint>
#include <string_view>

namespace zelk {

enum class Lane : std::uint8_t { Operator = 0, Developer = 1 };

inline constexpr std::size_t LANE_COUNT = 2;

// "operator" or "developer": the name used in thread names and log lines.
constexpr std::string_view lane_name(Lane lane) {
    return lane == Lane::Operator ? "operator" : "developer";
}

constexpr std::size_t lane_index(Lane lane) { return static_cast<std::size_t>(lane); }

} // namespace zelk
