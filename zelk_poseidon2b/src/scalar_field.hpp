#pragma once
// Portable flat-field kernels, inline so the scalar permutation can use them
// without calls.

#include "gf128.hpp"

namespace zelk::scalar {

// 64 x 64 -> 128 carry-less product: for each set bit j of b, lowest first, the
// other operand shifted left by j (the integer product a * 2^j) is XORed in.
inline u128 clmul64(std::uint64_t a, std::uint64_t b) {
    u128 acc = 0;
    const u128 wide = a;
    while (b != 0) {
        const int j = __builtin_ctzll(b);
        acc ^= wide << j;
        b &= b - 1;
    }
    return acc;
}

// Reduces hi·x^128 + lo modulo x^128 + x^7 + x^2 + x + 1. Since x^128 = x^7 +
// x^2 + x + 1, a bit at 128 + k folds to k, k+1, k+2, k+7; the bits pushed
// past 127 by the shifts (hi >> 127, >> 126, >> 121: at most 7 bits) fold once
// more, and that second fold stays below bit 14.
inline u128 reduce(u128 lo, u128 hi) {
    const u128 over = (hi >> 127) ^ (hi >> 126) ^ (hi >> 121);
    const u128 folded = hi ^ (hi << 1) ^ (hi << 2) ^ (hi << 7);
    return lo ^ folded ^ over ^ (over << 1) ^ (over << 2) ^ (over << 7);
}

inline Gf128 mul(Gf128 a, Gf128 b) {
    // Karatsuba: L = a0 b0, H = a1 b1, M = (a0 + a1)(b0 + b1); the middle term is
    // M + L + H.
    const u128 l = clmul64(a.lo, b.lo);
    const u128 h = clmul64(a.hi, b.hi);
    const u128 m = clmul64(a.lo ^ a.hi, b.lo ^ b.hi) ^ l ^ h;
    const u128 lo = l ^ (m << 64);
    const u128 hi = h ^ (m >> 64);
    return Gf128::from_u128(reduce(lo, hi));
}

// Spreads the 32 bits of x to the even bit positions of a 64-bit word: the
// square of a polynomial over GF(2) has no cross terms.
inline std::uint64_t spread32(std::uint64_t x) {
    x &= 0xFFFFFFFFull;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

inline Gf128 square(Gf128 a) {
    const u128 lo = make_u128(spread32(a.lo), spread32(a.lo >> 32));
    const u128 hi = make_u128(spread32(a.hi), spread32(a.hi >> 32));
    return Gf128::from_u128(reduce(lo, hi));
}

} // namespace zelk::scalar
