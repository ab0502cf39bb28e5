#pragma once
// `Gf128`: an element of GF(2^128) as two 64-bit words, low word first (16 bytes
// little-endian in memory). The same type holds tower and flat representations;
// which one a value is in is up to the code that holds it. Offers addition
// (`gf_add`, XOR, the same in both representations) and little-endian byte
// conversions.

#include "little_endian.hpp"
#include "u128.hpp"

#include <cstdint>
#include <cstring>
#include <span>

namespace zelk {

struct Gf128 {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;

    static constexpr Gf128 from_u128(u128 v) { return {lo64(v), hi64(v)}; }
    constexpr u128 to_u128() const { return make_u128(lo, hi); }

    friend constexpr bool operator==(const Gf128&, const Gf128&) = default;
};
static_assert(sizeof(Gf128) == 16);

constexpr Gf128 gf_add(Gf128 a, Gf128 b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }

// Bytes [0, 16) as a little-endian 128-bit integer.
inline Gf128 gf_from_bytes(std::span<const std::uint8_t, 16> bytes) {
    return {load_le64(bytes.data()), load_le64(bytes.data() + 8)};
}

inline void gf_to_bytes(Gf128 v, std::span<std::uint8_t, 16> out) {
    store_le64(v.lo, out.data());
    store_le64(v.hi, out.data() + 8);
}

} // namespace zelk
