/*
 * Builds the flat constants once, on the first call, by mapping every tower constant through
 * `to_flat`; the static local's initialisation makes every later call return the same block.
 */
#include "permutation_constants.hpp"

#include "field_conversion.hpp"

namespace zelk {

namespace {

FlatMatrix flatten(const Matrix4& m) {
    FlatMatrix f;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            f.entry[r][c] = to_flat(m[r][c]);
            // One is the integer 1 in both representations.
            f.is_one[r][c] = f.entry[r][c] == Gf128{1, 0};
        }
    }
    return f;
}

} // namespace

const FlatPermutationConstants& flat_permutation_constants() {
    static const FlatPermutationConstants k = [] {
        FlatPermutationConstants c;
        for (int i = 0; i < PERMUTATION_WIDTH; ++i) {
            for (int r = 0; r < ROUNDS; ++r)
                c.rc[i][r] = to_flat(RC[i][r]);
        }
        c.external = flatten(MATRIX_M_E);
        c.internal = flatten(MATRIX_M_I);
        // These are the tower elements 2 and 4 after conversion, not the flat integers, because
        // the M_E addition network multiplies by them in flat arithmetic.
        c.two = to_flat(Gf128{2, 0});
        c.four = to_flat(Gf128{4, 0});
        for (int i = 0; i < 4; ++i)
            c.diagonal[i] = to_flat(MATRIX_M_I_DIAGONAL[i]);
        return c;
    }();
    return k;
}

} // namespace zelk
