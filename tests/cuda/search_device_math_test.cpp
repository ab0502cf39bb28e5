// The kernel's field arithmetic against plain bit-by-bit formulations.
#include "device_math.cuh"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace zelk::kernel {
// These live in zelk::kernel, next to Wide and R4, so gtest's ASSERT_EQ finds them by argument
// lookup.
bool operator==(Wide l, Wide r) { return l.lo == r.lo && l.hi == r.hi; }
bool operator==(R4 l, R4 r) { return l.a == r.a && l.b == r.b; }
namespace {

// Bit-serial carry-less product, the definition.
Wide clmul_reference(std::uint64_t x, std::uint64_t y) {
    Wide w{0, 0};
    for (int i = 0; i < 64; ++i) {
        if ((y >> i) & 1) {
            // Bit i of y adds x shifted left by i, and the bits pushed past 63 go into hi. i == 0
            // is skipped for hi because x >> 64 is undefined.
            w.lo ^= x << i;
            if (i) w.hi ^= x >> (64 - i);
        }
    }
    return w;
}

// Reduction bit by bit from the top: x^(64+k) = x^k (x^4 + x^3 + x + 1).
std::uint64_t reduce_reference(Wide w) {
    // Folding hi bit k with k >= 60 sets hi bits k + t - 64, at most bit 3 and always below k, so
    // the downward loop still reaches them later.
    for (int k = 63; k >= 0; --k) {
        if ((w.hi >> k) & 1) {
            w.hi ^= std::uint64_t{1} << k;
            // x^(64+k) -> x^(k+4) + x^(k+3) + x^(k+1) + x^k, each in lo or hi.
            for (int t : {0, 1, 3, 4}) {
                const int bit = k + t;
                if (bit < 64)
                    w.lo ^= std::uint64_t{1} << bit;
                else
                    w.hi ^= std::uint64_t{1} << (bit - 64);
            }
        }
    }
    return w.lo;
}

std::uint64_t gf64_reference(std::uint64_t x, std::uint64_t y) {
    return reduce_reference(clmul_reference(x, y));
}

// R4 product from its definition with four GF64 products.
R4 r4_reference(R4 u, R4 v) {
    // With y^2 = y + x^63: (a + b y)(c + d y) = ac + bd·x^63 + (ad + bc + bd) y.
    const std::uint64_t x63 = std::uint64_t{1} << 63;
    const std::uint64_t ac = gf64_reference(u.a, v.a), bd = gf64_reference(u.b, v.b);
    const std::uint64_t ad = gf64_reference(u.a, v.b), bc = gf64_reference(u.b, v.a);
    return R4{ac ^ gf64_reference(bd, x63), ad ^ bc ^ bd};
}

// Operands that stress the integer-multiply formulation: all ones fills every
// column of every class product to its peak; single bits and dense halves
// probe the word boundaries.
std::vector<std::uint64_t> operands() {
    std::vector<std::uint64_t> v = {0,
                                    1,
                                    ~std::uint64_t{0},
                                    0xFFFFFFFFull,
                                    0xFFFFFFFF00000000ull,
                                    0x8000000000000000ull,
                                    0x8000000080000000ull,
                                    0x1111111111111111ull,
                                    0x8888888888888888ull,
                                    0xF0F0F0F0F0F0F0F0ull,
                                    0xAAAAAAAAAAAAAAAAull};
    std::mt19937_64 rng(0x5eed);
    for (int i = 0; i < 200; ++i)
        v.push_back(rng());
    // Single bits at 0, 7, ..., 63 give 11 + 200 + 10 = 221 operands, so each pair test below
    // covers 48841 ordered pairs.
    for (int i = 0; i < 64; i += 7)
        v.push_back(std::uint64_t{1} << i);
    return v;
}

TEST(SearchDeviceMath, IntegerMultiplyCarrylessProductIsExact) {
    const auto ops = operands();
    for (std::uint64_t x : ops) {
        for (std::uint64_t y : ops) {
            ASSERT_EQ(clmul64_holes(x, y), clmul_reference(x, y)) << std::hex << x << " * " << y;
        }
    }
}

TEST(SearchDeviceMath, IntegerMultiplySquareIsExact) {
    for (std::uint64_t x : operands())
        ASSERT_EQ(clsquare64_holes(x), clmul_reference(x, x)) << std::hex << x;
}

#if defined(ZELK_HOST_PCLMUL)
TEST(SearchDeviceMath, PclmulPolicyMatchesIntegerMultiplyPolicy) {
    if (!__builtin_cpu_supports("pclmul")) GTEST_SKIP() << "no PCLMULQDQ on this processor";
    const auto ops = operands();
    for (std::uint64_t x : ops) {
        ASSERT_EQ(PclmulArith::clsquare(x), HolesArith::clsquare(x));
        // fold is tried with a zero low word and with a scrambled low word derived from x.
        for (std::uint64_t lo : {std::uint64_t{0}, std::uint64_t{x * 0x9E3779B97F4A7C15ull}}) {
            ASSERT_EQ(PclmulArith::fold(lo, x), HolesArith::fold(lo, x));
        }
        for (std::uint64_t y : ops)
            ASSERT_EQ(PclmulArith::clmul(x, y), HolesArith::clmul(x, y));
    }
}
#endif

TEST(SearchDeviceMath, ReductionMatchesBitByBitReduction) {
    const auto ops = operands();
    for (std::uint64_t lo : ops) {
        for (std::uint64_t hi : ops) {
            ASSERT_EQ(gf64_reduce(Wide{lo, hi}), reduce_reference(Wide{lo, hi}));
            // The short fold takes values of degree at most 126 only.
            const std::uint64_t short_hi = hi >> 1;
            ASSERT_EQ(gf64_fold_short(lo, short_hi), reduce_reference(Wide{lo, short_hi}))
                << lo << " " << short_hi;
        }
    }
}

TEST(SearchDeviceMath, R4ProductAndSquareMatchDefinition) {
    const auto ops = operands();
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // The pairs are drawn from the stress operands, so their peak-column and word-boundary
        // cases reach the R4 products too.
        const R4 u{ops[rng() % ops.size()], ops[rng() % ops.size()]};
        const R4 v{ops[rng() % ops.size()], ops[rng() % ops.size()]};
        const R4 want = r4_reference(u, v);
        ASSERT_EQ(r4_mul<HolesArith>(u, v), want);
        ASSERT_EQ(r4_square<HolesArith>(u), r4_reference(u, u));
        // The product and square from one split of u's classes.
        const R4ProductAndSquare both = r4_mul_square<HolesArith>(u, v);
        ASSERT_EQ(both.product, want);
        ASSERT_EQ(both.square, r4_reference(u, u));
#if defined(ZELK_HOST_PCLMUL)
        if (__builtin_cpu_supports("pclmul")) {
            ASSERT_EQ(r4_mul<PclmulArith>(u, v), want);
            ASSERT_EQ(r4_square<PclmulArith>(u), r4_reference(u, u));
            const R4ProductAndSquare pclmul_both = r4_mul_square<PclmulArith>(u, v);
            ASSERT_EQ(pclmul_both.product, want);
            ASSERT_EQ(pclmul_both.square, r4_reference(u, u));
            // r4_scale multiplies by a value in the a half only, which is the same as multiplying
            // by {v.a, 0}.
            ASSERT_EQ(r4_scale<PclmulArith>(u, v.a), r4_reference(u, R4{v.a, 0}));
        }
#endif
    }
}

TEST(SearchDeviceMath, SboxIsSeventhPower) {
    // Both S-box forms: the partial rounds' (x^3 and x^4 from one call on x^2
    // and x) and the full rounds' (x^2's classes split by the caller); random
    // elements and the operands that fill every class product's columns.
    const auto ops = operands();
    std::mt19937_64 rng(11);
    for (int i = 0; i < 400; ++i) {
        const R4 x =
            i < 200 ? R4{rng(), rng()} : R4{ops[rng() % ops.size()], ops[rng() % ops.size()]};
        R4 p = x;
        // Six more multiplications by x give p = x^7.
        for (int k = 1; k < 7; ++k)
            p = r4_reference(p, x);
        ASSERT_EQ(r4_sbox<HolesArith>(x), p);
        // The second form, chosen by true as the second template argument, must give the same
        // seventh power.
        ASSERT_EQ((r4_sbox<HolesArith, true>(x)), p);
    }
    // 0 and 1 are fixed points of x^7.
    EXPECT_EQ(r4_sbox<HolesArith>(R4{0, 0}), (R4{0, 0}));
    EXPECT_EQ(r4_sbox<HolesArith>(R4{1, 0}), (R4{1, 0}));
}

TEST(SearchDeviceMath, ExternalLayerMatchesMatrixProduct) {
    // Row-major matrix entries as integers: each is a sum of 1, 2 and 4, and
    // R4(1) = 1, R4(2) = TWO, R4(4) = FOUR.
    constexpr int matrix[4][4] = {{5, 7, 1, 3}, {4, 6, 1, 1}, {1, 3, 5, 7}, {1, 1, 4, 6}};
    // FOUR must be TWO squared for the entry decomposition below to hold.
    EXPECT_EQ(R4_FOUR, gf64_reference(R4_TWO, R4_TWO));
    auto entry = [](int label) {
        std::uint64_t k = 0;
        // entry splits a label into its 1, 2 and 4 parts, for example 7 -> 1 + TWO + FOUR and 5 ->
        // 1 + FOUR.
        if (label & 1) k ^= 1;
        if (label & 2) k ^= R4_TWO;
        if (label & 4) k ^= R4_FOUR;
        return k;
    };
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        R4 s[4];
        for (auto& e : s)
            e = R4{rng(), rng()};
        R4 want[4];
        for (int r = 0; r < 4; ++r) {
            want[r] = R4{0, 0};
            for (int c = 0; c < 4; ++c)
                want[r] = r4_add(want[r], r4_reference(s[c], R4{entry(matrix[r][c]), 0}));
        }
        external_layer<DirectConstants<HolesArith>>(s);
        for (int r = 0; r < 4; ++r)
            ASSERT_EQ(s[r], want[r]) << "row " << r;
    }
}

TEST(SearchDeviceMath, InternalLayerAddsSumAndFoldedDiagonal) {
    std::mt19937_64 rng(5);
    R4 s[4];
    for (auto& e : s)
        e = R4{rng(), rng()};
    R4 want[4];
    // Each output is the sum of all four inputs plus s[i] times the folded diagonal constant for
    // i.
    const R4 sum = r4_add(r4_add(s[0], s[1]), r4_add(s[2], s[3]));
    for (int i = 0; i < 4; ++i)
        want[i] = r4_add(sum, r4_reference(s[i], R4{r4_folded_k(i), 0}));
    internal_layer<DirectConstants<HolesArith>>(s);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s[i], want[i]) << i;
}

TEST(SearchDeviceMath, TrailingOnesAcrossWordBoundary) {
    struct Case {
        std::uint64_t lo, hi;
        int want;
    };
    // The trailing ones run across the words: all ones in lo plus 0b1011 in hi gives 64 + 2 = 66,
    // and the last two rows reach 127 and 128.
    const Case cases[] = {{0, 0, 0},
                          {1, 0, 1},
                          {0b0111, 0, 3},
                          {~std::uint64_t{0}, 0, 64},
                          {~std::uint64_t{0}, 0b1011, 66},
                          {~std::uint64_t{0}, ~std::uint64_t{0} >> 1, 127},
                          {~std::uint64_t{0}, ~std::uint64_t{0}, 128}};
    for (const Case& c : cases)
        EXPECT_EQ(trailing_ones(c.lo, c.hi), c.want) << std::hex << c.lo << " " << c.hi;
}

} // namespace
} // namespace zelk::kernel
