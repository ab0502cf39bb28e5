#pragma once
// The permutation's constants in the tower representation: the round
// constants `RC`, the external matrix M_E (`MATRIX_M_E`) and the internal
// matrix M_I (`MATRIX_M_I`, diagonal `MATRIX_M_I_DIAGONAL`); <cmath> defines
// M_E as a macro, hence the prefix. Also their flat images, prepared once on
// first use, with one-flags so that products by one can be skipped and with the
// flat images of the tower elements 2 and 4 used by the M_E addition network.

#include "gf128.hpp"

#include <array>
#include <string_view>

namespace zelk {

inline constexpr int PERMUTATION_WIDTH = 4;
inline constexpr int ROUNDS = 66;
inline constexpr int FULL_ROUNDS_AT_EACH_END = 4;

// Full rounds at both ends, partial rounds (only element 0 through the S-box)
// in between.
constexpr bool is_full_round(int r) {
    return r < FULL_ROUNDS_AT_EACH_END || r >= ROUNDS - FULL_ROUNDS_AT_EACH_END;
}

using RoundConstants = std::array<std::array<Gf128, ROUNDS>, PERMUTATION_WIDTH>;
using Matrix4 = std::array<std::array<Gf128, 4>, 4>;

namespace detail {
// One digit per round for each element; every constant is 0..7.
inline constexpr std::string_view rc_digits[PERMUTATION_WIDTH] = {
    "010377662172233265750223152614103720124100257204155127310137161662",
    "330671127375717361755571651263544632304106176716414043403007323502",
    "605325656727641063262153177671144462540314161677627333026400031415",
    "711512275055146524010464373240163326346323511245560556412157131222",
};

constexpr RoundConstants make_rc() {
    RoundConstants rc{};
    for (int i = 0; i < PERMUTATION_WIDTH; ++i) {
        for (int r = 0; r < ROUNDS; ++r) {
            rc[i][r] = Gf128{static_cast<std::uint64_t>(rc_digits[i][r] - '0'), 0};
        }
    }
    return rc;
}
} // namespace detail

// RC[i][r]: constant of element i in round r (tower form).
inline constexpr RoundConstants RC = detail::make_rc();

// External 4 x 4 matrix, row-major (tower form).
inline constexpr Matrix4 MATRIX_M_E = {{
    {Gf128{5, 0}, Gf128{7, 0}, Gf128{1, 0}, Gf128{3, 0}},
    {Gf128{4, 0}, Gf128{6, 0}, Gf128{1, 0}, Gf128{1, 0}},
    {Gf128{1, 0}, Gf128{3, 0}, Gf128{5, 0}, Gf128{7, 0}},
    {Gf128{1, 0}, Gf128{1, 0}, Gf128{4, 0}, Gf128{6, 0}},
}};

// Diagonal of the internal matrix (tower form); every other entry is one.
inline constexpr std::array<Gf128, 4> MATRIX_M_I_DIAGONAL = {Gf128{0x20, 0}, Gf128{0x2000, 0},
                                                             Gf128{0x200, 0}, Gf128{0x800, 0}};

// Internal 4 x 4 matrix, row-major (tower form).
inline constexpr Matrix4 MATRIX_M_I = {{
    {MATRIX_M_I_DIAGONAL[0], Gf128{1, 0}, Gf128{1, 0}, Gf128{1, 0}},
    {Gf128{1, 0}, MATRIX_M_I_DIAGONAL[1], Gf128{1, 0}, Gf128{1, 0}},
    {Gf128{1, 0}, Gf128{1, 0}, MATRIX_M_I_DIAGONAL[2], Gf128{1, 0}},
    {Gf128{1, 0}, Gf128{1, 0}, Gf128{1, 0}, MATRIX_M_I_DIAGONAL[3]},
}};

// Accessors for callers that prefer functions to variables (table builders).
inline const RoundConstants& round_constants() { return RC; }
inline const std::array<Gf128, 4>& partial_diagonal() { return MATRIX_M_I_DIAGONAL; }

// A matrix in flat form, with a flag per entry telling whether it is the
// field's one (its product is then skipped).
struct FlatMatrix {
    Matrix4 entry{};
    std::array<std::array<bool, 4>, 4> is_one{};
};

struct FlatPermutationConstants {
    RoundConstants rc{};
    FlatMatrix external;
    FlatMatrix internal;
    Gf128 two;                       // T2F(2)
    Gf128 four;                      // T2F(4)
    std::array<Gf128, 4> diagonal{}; // T2F(d_i)
};

// Prepared on first use with `to_flat`.
const FlatPermutationConstants& flat_permutation_constants();

} // namespace zelk
