#pragma once
// The general form of the permutation shared by the Scalar and Pclmul back-ends:
// both matrices as full 4 x 4 products with the one-flags, the S-box as two
// squarings and two products. `Ops` supplies the element type and the field
// operations (`add`, `mul`, `square`, `load`, `store`) of one back-end.
//
// Internal to the native permutation; the Pclmul instantiation is compiled
// inside a function that carries the PCLMUL target and flattens its callees.

#include "permutation_constants.hpp"

namespace zelk::native {

template <class Ops> inline typename Ops::Elem sbox(typename Ops::Elem x) {
    const auto x2 = Ops::square(x);
    const auto x3 = Ops::mul(x2, x);
    const auto x4 = Ops::square(x2);
    return Ops::mul(x3, x4);
}

template <class Ops> inline void matrix_product(typename Ops::Elem s[4], const FlatMatrix& m) {
    typename Ops::Elem in[4] = {s[0], s[1], s[2], s[3]};
    for (int r = 0; r < 4; ++r) {
        typename Ops::Elem acc = m.is_one[r][0] ? in[0] : Ops::mul(Ops::load(m.entry[r][0]), in[0]);
        for (int c = 1; c < 4; ++c) {
            acc = Ops::add(acc, m.is_one[r][c] ? in[c] : Ops::mul(Ops::load(m.entry[r][c]), in[c]));
        }
        s[r] = acc;
    }
}

template <class Ops> inline void permute_general(Gf128* state, const FlatPermutationConstants& k) {
    typename Ops::Elem s[4];
    for (int i = 0; i < 4; ++i)
        s[i] = Ops::load(state[i]);
    matrix_product<Ops>(s, k.external);
    for (int r = 0; r < ROUNDS; ++r) {
        if (is_full_round(r)) {
            for (int i = 0; i < 4; ++i)
                s[i] = sbox<Ops>(Ops::add(s[i], Ops::load(k.rc[i][r])));
            matrix_product<Ops>(s, k.external);
        } else {
            s[0] = sbox<Ops>(Ops::add(s[0], Ops::load(k.rc[0][r])));
            matrix_product<Ops>(s, k.internal);
        }
    }
    for (int i = 0; i < 4; ++i)
        state[i] = Ops::store(s[i]);
}

} // namespace zelk::native
