/*
 * Builds the batch permutation's round-constant table once from the flat constants, after checking
 * that every off-diagonal entry of the internal matrix is one.
 */
#include "batch.hpp"

#include "error.hpp"

namespace zelk::batch {

BatchParams prepare_batch_params(const FlatPermutationConstants& k) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (r != c && !k.internal.is_one[r][c]) fatal("partial MDS off-diagonal must be 1");
        }
    }
    BatchParams p;
    for (int r = 0; r < ROUNDS; ++r) {
        for (int i = 0; i < 4; ++i) {
            // Partial rounds keep only lane 0's constant; the other lanes get zero.
            p.rc[r][i] = (is_full_round(r) || i == 0) ? k.rc[i][r] : Gf128{};
        }
    }
    p.two = {k.two, k.two};
    p.four = {k.four, k.four};
    for (int i = 0; i < 4; ++i)
        p.diagonal[i] = k.internal.entry[i][i];
    return p;
}

const BatchParams& batch_params() {
    static const BatchParams params = prepare_batch_params(flat_permutation_constants());
    return params;
}

} // namespace zelk::batch
