/*
 * Checks two representations of GF(2^128) against each other: a tower form multiplied by
 * tower_mul, and a flat form multiplied by gf_mul on a chosen CPU backend, with to_flat and
 * to_tower converting between them. Tower products are checked against fixed cases, and flat
 * products against a bit-by-bit shift-and-add reference. The conversions are checked against known
 * images, their basis matrices, the nibble lookup table and round trips. The TEST_P cases run once
 * per backend registered by ZELK_ALL_CPU_BACKENDS, and the last test compares the calls that take
 * no backend argument with the scalar ones.
 */
#include "cpu_backends.hpp"
#include "field_conversion.hpp"
#include "flat_field.hpp"
#include "tower_field.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zelk {
namespace {

constexpr Gf128 G(u128 v) { return Gf128::from_u128(v); }
// make_u128 takes the low half first, so U(1, 0) is 2^64 and U(0, 1ull << 32) is 2^32.
constexpr u128 U(std::uint64_t hi, std::uint64_t lo) { return make_u128(lo, hi); }

// Textbook reference: shift-and-add, reducing after every doubling.
Gf128 reference_flat_mul(Gf128 a, Gf128 b) {
    u128 x = a.to_u128();
    u128 y = b.to_u128();
    u128 r = 0;
    // r gathers x·2^i for each set bit i of y, and x is doubled every step. When bit 127 falls
    // out, the doubled value is reduced modulo x^128 + x^7 + x^2 + x + 1 by XORing 0x87. For
    // example, x = 2^127 shifts to 0 and becomes 0x87.
    for (int i = 0; i < 128; ++i) {
        if ((y >> i) & 1) r ^= x;
        const bool carry = (x >> 127) & 1;
        x <<= 1;
        if (carry) x ^= 0x87;
    }
    return G(r);
}

std::vector<Gf128> sample_elements(std::uint64_t seed, int n) {
    std::mt19937_64 rng(seed);
    // The fixed edge cases always come first: zero, one, two, all ones, the top bit, a full high
    // half and a sparse value. Random elements only fill the vector up to n, so with n below 7 the
    // vector still holds 7 elements.
    std::vector<Gf128> v = {G(0),
                            G(1),
                            G(2),
                            G(~static_cast<u128>(0)),
                            G(static_cast<u128>(1) << 127),
                            G(U(0xFFFFFFFFFFFFFFFFull, 0)),
                            G(U(0x8000000000000001ull, 1))};
    while (static_cast<int>(v.size()) < n)
        v.push_back(Gf128{rng(), rng()});
    return v;
}

TEST(TowerField, DefiningProducts) {
    struct Case {
        u128 a, b, product;
    };
    const Case cases[] = {
        {2, 2, 4},
        {0x100, 0x100, 0x120},       // X3^2 = X3 + 0x20
        {0x57, 0x83, 0xC1},          // the AES field
        {0x10000, 0x10000, 0x12000}, // X4^2 = X4 + 0x2000
        {U(0, 1ull << 32), U(0, 1ull << 32), U(0, 1ull << 32) | 0x20000000},
        {U(1, 0), U(1, 0), U(1, 0) | (static_cast<u128>(1) << 61)}, // X6^2 = X6 + c128
        {0, U(0x1234, 0x5678), 0},
        {1, U(0x1234, 0x5678), U(0x1234, 0x5678)},
    };
    for (const auto& c : cases) {
        // Each case is checked in both operand orders, which also tests that the product is
        // commutative.
        EXPECT_EQ(tower_mul(G(c.a), G(c.b)), G(c.product));
        EXPECT_EQ(tower_mul(G(c.b), G(c.a)), G(c.product));
    }
}

TEST(FieldConversion, KnownImages) {
    EXPECT_EQ(to_flat(G(0)), G(0));
    EXPECT_EQ(to_flat(G(1)), G(1));
    EXPECT_EQ(to_flat(G(2)), G(U(0x3D5BD35C94646A24ull, 0x7573DA4A5F7710EDull)));
    EXPECT_EQ(to_tower(G(2)), G(U(0xE9453AFBBB5EFA68ull, 0x3426E20FCDBC3B96ull)));
    // The other generators: X3 = bit 8, X4 = bit 16, X5 = bit 32, X6 = bit 64.
    const int bits[] = {8, 16, 32, 64};
    for (int k = 0; k < 4; ++k) {
        // T2F_GENERATOR_IMAGES is read from index 1, so k = 0 (bit 8) compares with entry 1.
        EXPECT_EQ(to_flat(G(static_cast<u128>(1) << bits[k])), T2F_GENERATOR_IMAGES[1 + k]);
    }
}

TEST(FieldConversion, MatricesAreInverseAndTablesMatchThem) {
    const BitMatrix& t2f = t2f_matrix();
    const BitMatrix& f2t = f2t_matrix();
    for (int i = 0; i < 128; ++i) {
        const Gf128 unit = G(static_cast<u128>(1) << i);
        // Row i of each matrix is the image of the i-th basis bit. Mapping t2f[i] back through
        // to_tower must give the unit again, which shows the two maps are inverse on every basis
        // element.
        EXPECT_EQ(to_flat(unit), t2f[i]);
        EXPECT_EQ(to_tower(unit), f2t[i]);
        EXPECT_EQ(to_tower(t2f[i]), unit);
    }
    // Entry [p][v] is the image of v·2^(4p).
    for (int p = 0; p < 32; ++p) {
        for (int v = 0; v < 16; ++v) {
            Gf128 expected{};
            for (int b = 0; b < 4; ++b) {
                // The expected entry is the XOR of the rows for the set bits of v. For example, p
                // = 1 and v = 5 gives rows 4 and 6.
                if ((v >> b) & 1) expected = gf_add(expected, t2f[4 * p + b]);
            }
            // ASSERT stops at the first wrong entry instead of reporting up to 512 failures.
            ASSERT_EQ(t2f_nibble_table()[p][v], expected) << p << " " << v;
        }
    }
    for (Gf128 x : sample_elements(7, 200)) {
        EXPECT_EQ(to_tower(to_flat(x)), x);
        EXPECT_EQ(to_flat(to_tower(x)), x);
    }
}

class FlatField : public testing::PerBackend {};

TEST_P(FlatField, ProductMatchesTextbookReference) {
    const auto xs = sample_elements(11, 40);
    for (Gf128 a : xs) {
        for (Gf128 b : xs) {
            // Every ordered pair of the 40 samples is tested, which is 1600 products including the
            // edge cases.
            ASSERT_EQ(gf_mul(a, b, backend()), reference_flat_mul(a, b))
                << std::hex << a.hi << ":" << a.lo << " * " << b.hi << ":" << b.lo;
        }
    }
    // x^127 · x = x^128 = x^7 + x^2 + x + 1.
    EXPECT_EQ(gf_mul(G(static_cast<u128>(1) << 127), G(2), backend()), G(0x87));
}

TEST_P(FlatField, SquareIsProductWithItself) {
    for (Gf128 a : sample_elements(13, 300)) {
        ASSERT_EQ(gf_square(a, backend()), reference_flat_mul(a, a));
    }
}

TEST_P(FlatField, TowerToFlatIsAFieldHomomorphism) {
    std::mt19937_64 rng(17);
    for (int i = 0; i < 300; ++i) {
        const Gf128 a{rng(), rng()};
        const Gf128 b{rng(), rng()};
        // The map must preserve both multiplication and addition.
        ASSERT_EQ(to_flat(tower_mul(a, b)), gf_mul(to_flat(a), to_flat(b), backend()));
        ASSERT_EQ(to_flat(gf_add(a, b)), gf_add(to_flat(a), to_flat(b)));
    }
}

ZELK_ALL_CPU_BACKENDS(FlatField);

TEST(FlatField, ProcessBackendAgreesWithScalar) {
    for (Gf128 a : sample_elements(19, 50)) {
        // The calls without a backend argument must give the same results as the explicit scalar
        // paths.
        EXPECT_EQ(gf_mul(a, G(0x1234567), CpuBackend::Scalar), gf_mul(a, G(0x1234567)));
        EXPECT_EQ(gf_square(a), gf_square_scalar(a));
    }
}

} // namespace
} // namespace zelk
