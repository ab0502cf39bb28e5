#pragma once
// How one round splits the due lane's remaining phase work among the GPUs.
//
// A first pass gives every GPU slot, in order, its fair part of what is left
// (rounded up) capped by its batch size; a top-up pass then fills the batches
// that still have room. The shares add up to min(remainder, sum of batch
// sizes), so a round never crosses a fee phase boundary.

#include <cstdint>
#include <span>
#include <vector>

#include "u128.hpp"

namespace zelk {

// One share per GPU slot (0 where the slot sits out the round).
std::vector<std::uint64_t> plan_round_shares(u128 phase_remainder,
                                             std::span<const std::uint64_t> batch_sizes);

} // namespace zelk
