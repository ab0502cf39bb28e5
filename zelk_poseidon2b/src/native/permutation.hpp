#pragma once
// The proof-of-work permutation of four GF(2^128) elements: an initial external
// matrix, 4 full rounds, 58 partial rounds, 4 full rounds, S-box x^7.
//
// `permute` takes and returns the tower representation (converting at entry
// and exit); `permute_flat` works on flat state for callers that keep state
// flat between calls. Without a back-end argument both run on the process's
// resolved back-end; with one, on that back-end (the caller makes sure the
// processor has it, see `backend_supported`).

#include "cpu.hpp"
#include "gf128.hpp"

#include <array>

namespace zelk {

using PermutationState = std::array<Gf128, 4>;

void permute(PermutationState& state);
void permute(PermutationState& state, CpuBackend backend);
void permute_flat(PermutationState& state);
void permute_flat(PermutationState& state, CpuBackend backend);

} // namespace zelk
