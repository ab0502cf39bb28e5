#pragma once
// Event counters that saturate at the top of their range instead of wrapping:
// a counter that has seen 2^64 - 1 events says so, it never starts again at 0.

#include <cstdint>
#include <limits>

namespace zelk {

constexpr void saturating_add(std::uint64_t& counter, std::uint64_t amount = 1) {
    counter = amount > std::numeric_limits<std::uint64_t>::max() - counter
                  ? std::numeric_limits<std::uint64_t>::max()
                  : counter + amount;
}

constexpr std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    saturating_add(a, b);
    return a;
}

} // namespace zelk
