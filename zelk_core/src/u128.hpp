/*
 * u128 is unsigned __int128, built from and split into 64-bit halves; checked_add and checked_sub
 * give nullopt instead of wrapping.
 */
#pragma once
// 128-bit unsigned integers: nonces and their counters.

#include <cstdint>
#include <optional>

namespace zelk {

using u128 = unsigned __int128;

inline constexpr u128 U128_MAX = ~static_cast<u128>(0);

constexpr u128 make_u128(std::uint64_t lo, std::uint64_t hi) {
    // hi fills bits 64..127, lo fills bits 0..63.
    return (static_cast<u128>(hi) << 64) | lo;
}
constexpr std::uint64_t lo64(u128 v) { return static_cast<std::uint64_t>(v); }
constexpr std::uint64_t hi64(u128 v) { return static_cast<std::uint64_t>(v >> 64); }

// Checked arithmetic: nothing wraps silently.
constexpr std::optional<u128> checked_add(u128 a, u128 b) {
    u128 r = a + b;
    // A wrapped sum is below a: U128_MAX + 2 wraps to 1.
    if (r < a) return std::nullopt;
    return r;
}
constexpr std::optional<u128> checked_sub(u128 a, u128 b) {
    if (b > a) return std::nullopt;
    return a - b;
}

} // namespace zelk
