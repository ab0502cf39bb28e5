#pragma once
// Little-endian loads and stores of unsigned integers, and the order of two
// little-endian 256-bit integers (the form of hashes and targets).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "u128.hpp"

namespace zelk {

constexpr std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

constexpr void store_le64(std::uint64_t v, std::uint8_t* out) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr u128 load_le128(const std::uint8_t* p) {
    return make_u128(load_le64(p), load_le64(p + 8));
}

constexpr std::array<std::uint8_t, 16> le128_bytes(u128 v) {
    std::array<std::uint8_t, 16> out{};
    store_le64(lo64(v), out.data());
    store_le64(hi64(v), out.data() + 8);
    return out;
}

// Appends the low `bytes` bytes of `value`, least significant first.
inline void append_le(std::vector<std::uint8_t>& out, u128 value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Compares two little-endian 256-bit integers: the most significant differing
// byte, scanning from byte 31 down, decides.
constexpr std::strong_ordering compare_le256(const std::uint8_t* a, const std::uint8_t* b) {
    for (std::size_t i = 32; i-- > 0;)
        if (a[i] != b[i]) return a[i] <=> b[i];
    return std::strong_ordering::equal;
}

} // namespace zelk
