/*
 * Tests the permutation of four-element states and the code built on it. It checks the
 * round-constant and matrix tables and their precomputed flat images, known output vectors, and
 * bit-for-bit agreement of each backend with scalar. It also checks that the flat and tower forms
 * agree, that a state in the GF(2^16) subfield stays there, and that the default backend works,
 * alone and from several threads at once. The compression state is checked for its initial value,
 * its absorb step and its little-endian digest. The batch parameters are checked for their layout
 * and for the fatal check on the internal matrix.
 */
#include "batch.hpp"
#include "cpu_backends.hpp"
#include "field_conversion.hpp"
#include "flat_field.hpp"
#include "native/compression.hpp"
#include "native/permutation.hpp"
#include "permutation_constants.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace zelk {
namespace {

// Unlike the field tests, this G puts a 64-bit value in the low word and leaves the high word
// zero.
constexpr Gf128 G(std::uint64_t v) { return Gf128{v, 0}; }

PermutationState random_state(std::mt19937_64& rng) {
    return {Gf128{rng(), rng()}, Gf128{rng(), rng()}, Gf128{rng(), rng()}, Gf128{rng(), rng()}};
}

TEST(PermutationConstants, TablesAsDefined) {
    // Spot checks against the digit rows: round 0 and the last round of each element.
    EXPECT_EQ(RC[0][0], G(0));
    EXPECT_EQ(RC[0][1], G(1));
    EXPECT_EQ(RC[1][0], G(3));
    EXPECT_EQ(RC[2][65], G(5));
    EXPECT_EQ(RC[3][65], G(2));
    EXPECT_EQ(RC[3][11], G(5));
    // Every round constant must have a low word no larger than 7; the high word is not checked
    // here.
    for (const auto& row : RC) {
        for (Gf128 c : row)
            EXPECT_LE(c.lo, 7u);
    }
    EXPECT_EQ(MATRIX_M_I[0][0], G(0x20));
    EXPECT_EQ(MATRIX_M_I[3][3], G(0x800));
    EXPECT_EQ(MATRIX_M_I[2][1], G(1));
    EXPECT_EQ(MATRIX_M_E[1][1], G(6));
}

TEST(PermutationConstants, FlatImagesAndOneFlags) {
    const auto& k = flat_permutation_constants();
    EXPECT_EQ(k.two, to_flat(G(2)));
    EXPECT_EQ(k.four, to_flat(G(4)));
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(k.external.entry[r][c], to_flat(MATRIX_M_E[r][c]));
            // The flags are true exactly where the tower entry equals 1. For the internal matrix,
            // that is every off-diagonal entry and no diagonal entry.
            EXPECT_EQ(k.external.is_one[r][c], MATRIX_M_E[r][c] == G(1));
            EXPECT_EQ(k.internal.is_one[r][c], r != c);
        }
        EXPECT_EQ(k.diagonal[r], to_flat(MATRIX_M_I_DIAGONAL[r]));
    }
    // The flat round constants keep the same [element][round] indexing as RC.
    EXPECT_EQ(k.rc[3][65], to_flat(RC[3][65]));
}

class Permutation : public testing::PerBackend {};

TEST_P(Permutation, KnownVectors) {
    struct Case {
        PermutationState in, out;
    };
    const Case cases[] = {
        {{G(0), G(0), G(0), G(0)}, {G(0xF45A), G(0xF2B6), G(0xD578), G(0x0BF8)}},
        {{G(1), G(0), G(0), G(0)}, {G(0x27AA), G(0x83D3), G(0x112E), G(0xD140)}},
    };
    for (const auto& c : cases) {
        PermutationState s = c.in;
        permute(s, backend());
        EXPECT_EQ(s, c.out);
    }
}

TEST_P(Permutation, BitIdenticalToScalarAndFlatFormMatchesTowerForm) {
    std::mt19937_64 rng(23);
    for (int i = 0; i < 25; ++i) {
        const PermutationState in = random_state(rng);
        PermutationState scalar = in;
        // The scalar flat permutation is the reference that each backend must match exactly.
        permute_flat(scalar, CpuBackend::Scalar);
        PermutationState mine = in;
        permute_flat(mine, backend());
        ASSERT_EQ(mine, scalar);

        PermutationState tower = in;
        permute(tower, backend());
        // The input is converted element by element. Converting the flat result back must give the
        // tower result for every element.
        PermutationState flat = {to_flat(in[0]), to_flat(in[1]), to_flat(in[2]), to_flat(in[3])};
        permute_flat(flat, backend());
        for (int j = 0; j < 4; ++j)
            ASSERT_EQ(to_tower(flat[j]), tower[j]);
    }
}

// Every constant lies in GF(2^16), the tower values below 2^16, so a state there
// stays there.
TEST_P(Permutation, SubfieldStateStaysInSubfield) {
    std::mt19937_64 rng(29);
    for (int i = 0; i < 10; ++i) {
        PermutationState s;
        for (auto& e : s)
            e = G(rng() & 0xFFFF);
        permute(s, backend());
        for (const auto& e : s)
            EXPECT_TRUE(e.hi == 0 && e.lo < 0x10000);
    }
}

ZELK_ALL_CPU_BACKENDS(Permutation);

TEST(Permutation, ProcessBackendMatchesScalar) {
    PermutationState s{G(1), G(2), G(3), G(4)};
    PermutationState r = s;
    permute(s);
    permute(r, CpuBackend::Scalar);
    EXPECT_EQ(s, r);
}

TEST(Permutation, ConcurrentCallersAgree) {
    PermutationState expected{G(9), G(8), G(7), G(6)};
    // The expected result is computed once, on the scalar backend, before any thread starts.
    permute(expected, CpuBackend::Scalar);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // The lambda captures expected and mismatches by reference; this is sound only because
        // every thread is joined before they go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                PermutationState s{G(9), G(8), G(7), G(6)};
                permute(s);
                // The counter is atomic because four threads may increment it at once.
                if (s != expected) ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Compression, InitialValueLayout) {
    CompressionState c;
    // Putting s2 and s3 in the first two slots lets the digest show their bytes: d[0..15] come
    // from s2 and d[16..31] from s3.
    const Digest d = digest_of({c.state()[2], c.state()[3], Gf128{}, Gf128{}});
    // s2: eight zero bytes, then the tag's bytes little-endian; s3 the reverse.
    const std::uint8_t tag_le[8] = {0x5F, 0x5F, 0x52, 0x44, 0x48, 0x57, 0x4F, 0x50};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(d[i], 0);
        EXPECT_EQ(d[8 + i], tag_le[i]);
        EXPECT_EQ(d[16 + i], tag_le[i]);
        EXPECT_EQ(d[24 + i], 0);
    }
    EXPECT_EQ(c.state()[0], G(0));
    EXPECT_EQ(c.state()[1], G(0));
}

TEST(Compression, AbsorbAddsIntoFirstTwoThenPermutesAndDigestIsLittleEndian) {
    const Gf128 a{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
    const Gf128 b{0x1716151413121110ull, 0x1F1E1D1C1B1A1918ull};
    CompressionState c;
    c.absorb_pair(a, b);
    // IV must equal the state a default CompressionState starts with. The expected state is IV
    // with a and b added into elements 0 and 1, then permuted on the scalar backend.
    PermutationState expected = IV;
    expected[0] = gf_add(expected[0], a);
    expected[1] = gf_add(expected[1], b);
    permute(expected, CpuBackend::Scalar);
    EXPECT_EQ(c.state(), expected);
    const Digest d = c.digest();
    for (int i = 0; i < 8; ++i) {
        // The digest holds only elements 0 and 1, each as its low word then its high word, with
        // each word little-endian: byte i is (word >> 8i).
        EXPECT_EQ(d[i], static_cast<std::uint8_t>(expected[0].lo >> (8 * i)));
        EXPECT_EQ(d[8 + i], static_cast<std::uint8_t>(expected[0].hi >> (8 * i)));
        EXPECT_EQ(d[16 + i], static_cast<std::uint8_t>(expected[1].lo >> (8 * i)));
        EXPECT_EQ(d[24 + i], static_cast<std::uint8_t>(expected[1].hi >> (8 * i)));
    }
}

TEST(BatchParams, LayoutOfTheVectorisedCoreBlock) {
    const auto& k = flat_permutation_constants();
    const batch::BatchParams p = batch::prepare_batch_params(k);
    for (int r = 0; r < ROUNDS; ++r) {
        // The layout is transposed: p.rc is [round][element] while k.rc is [element][round]. Slot
        // 0 always holds element 0's constant, and slots 1 to 3 are zero in partial rounds.
        EXPECT_EQ(p.rc[r][0], k.rc[0][r]);
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(p.rc[r][i], is_full_round(r) ? k.rc[i][r] : Gf128{}) << r << " " << i;
        }
    }
    EXPECT_EQ(p.two[0], k.two);
    EXPECT_EQ(p.four[1], k.four);
    EXPECT_EQ(p.diagonal, k.diagonal);
}

TEST(BatchParamsDeathTest, InternalMatrixWithoutUnitOffDiagonalIsFatal) {
    FlatPermutationConstants broken = flat_permutation_constants();
    // Setting an internal off-diagonal entry to two, and clearing its flag, must make
    // prepare_batch_params stop the process with this message.
    broken.internal.entry[2][1] = to_flat(G(2));
    broken.internal.is_one[2][1] = false;
    EXPECT_DEATH((void)batch::prepare_batch_params(broken), "partial MDS off-diagonal must be 1");
}

} // namespace
} // namespace zelk
