#pragma once
// The vectorised permutation core of the Avx2 and Avx512 back-ends: state held
// two elements per 256-bit register, products with VPCLMULQDQ (no 512-bit
// registers). Offers its parameter block (prepared once, on the first
// vectorised permutation), the flat permutation on it, and the core's paired
// product and square. Only call these where `backend_supported` grants Avx2 or
// Avx512.

#include "gf128.hpp"
#include "native/permutation.hpp"
#include "permutation_constants.hpp"

#include <array>

namespace zelk::batch {

using Pair = std::array<Gf128, 2>;

// Flat constants laid out as the core loads them.
struct BatchParams {
    // Per round, the constants of elements 0..3. In partial rounds only element
    // 0's constant is used; the other three are zero here so a whole register
    // can be added.
    std::array<std::array<Gf128, 4>, ROUNDS> rc{};
    Pair two{};                      // T2F(2) in both halves
    Pair four{};                     // T2F(4) in both halves
    std::array<Gf128, 4> diagonal{}; // T2F(d_0..d_3)
};

// Builds the block from prepared flat constants. The core evaluates M_I as
// S + s_i + d_i·s_i, which is only the matrix when every off-diagonal entry is
// one: otherwise this is an unrecoverable fault.
BatchParams prepare_batch_params(const FlatPermutationConstants& constants);

// The process's block, prepared once.
const BatchParams& batch_params();

void permute_flat_vectorised(PermutationState& state);

// (a0·b0, a1·b1) and (a0^2, a1^2), flat, on the core's arithmetic.
Pair mul_pair(const Pair& a, const Pair& b);
Pair square_pair(const Pair& a);

} // namespace zelk::batch
