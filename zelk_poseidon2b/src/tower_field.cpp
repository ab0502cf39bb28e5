#include "tower_field.hpp"

namespace zelk {

namespace {

// GF(2^8) modulo g^8 + g^4 + g^3 + g + 1.
std::uint64_t mul8(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if ((b >> i) & 1) r ^= a;
        a <<= 1;
        if (a & 0x100) a ^= 0x11B;
    }
    return r;
}

// Multiplication in the level of `bits` bits (8, 16, 32 or 64) on values held in
// the low bits of a word. Each level above 8 is lo + hi·X with X^2 = X + c,
// where c is the previous level's constant times its generator: the single bit
// (bits/2 - 3), i.e. 0x20, 0x2000, 0x2000_0000.
std::uint64_t mul_level(std::uint64_t a, std::uint64_t b, unsigned bits) {
    if (bits == 8) return mul8(a, b);
    const unsigned half = bits / 2;
    const std::uint64_t mask = (std::uint64_t{1} << half) - 1;
    const std::uint64_t a0 = a & mask, a1 = a >> half;
    const std::uint64_t b0 = b & mask, b1 = b >> half;
    const std::uint64_t c = std::uint64_t{1} << (half - 3);
    const std::uint64_t lo = mul_level(a0, b0, half);
    const std::uint64_t hh = mul_level(a1, b1, half);
    // (a0 + a1 X)(b0 + b1 X) = (a0 b0 + a1 b1 c) + ((a0 + a1)(b0 + b1) + a0 b0) X
    const std::uint64_t low = lo ^ mul_level(hh, c, half);
    const std::uint64_t high = mul_level(a0 ^ a1, b0 ^ b1, half) ^ lo;
    return low | (high << half);
}

} // namespace

Gf128 tower_mul(Gf128 a, Gf128 b) {
    // Top level: GF(2^128) = GF(2^64)[X6] with c128 = bit 61.
    const std::uint64_t c = std::uint64_t{1} << 61;
    const std::uint64_t lo = mul_level(a.lo, b.lo, 64);
    const std::uint64_t hh = mul_level(a.hi, b.hi, 64);
    return {lo ^ mul_level(hh, c, 64), mul_level(a.lo ^ a.hi, b.lo ^ b.hi, 64) ^ lo};
}

} // namespace zelk
