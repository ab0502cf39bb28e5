/*
 * Splits the phase remainder over GPU slots in two passes, in 128-bit arithmetic so that large
 * remainders cannot overflow.
 */
#include "devfee/coordinator/round_plan.hpp"

#include <algorithm>
#include <limits>

namespace zelk {
namespace {

constexpr u128 U64_MAX = std::numeric_limits<std::uint64_t>::max();

// ceil(a / b) for b > 0, saturated to the 64-bit range.
std::uint64_t ceil_div_saturating(u128 a, u128 b) {
    // Rounds up; the quotient of a 128-bit remainder may not fit, so it saturates at 2^64 - 1.
    const u128 q = a / b + (a % b != 0 ? 1 : 0);
    return static_cast<std::uint64_t>(std::min(q, U64_MAX));
}

} // namespace

std::vector<std::uint64_t> plan_round_shares(u128 phase_remainder,
                                             std::span<const std::uint64_t> batch_sizes) {
    const std::size_t n = batch_sizes.size();
    std::vector<std::uint64_t> shares(n, 0);
    u128 left = phase_remainder;
    for (std::size_t i = 0; i < n && left > 0; ++i) {
        // Example: remainder 10 and batches [8, 1, 1]: this pass gives 4, 1, 1 and leaves 4.
        shares[i] = std::min(ceil_div_saturating(left, n - i), batch_sizes[i]);
        left -= shares[i];
    }
    // The top-up fills slots in order, so the leftover 4 goes to slot 0, giving [8, 1, 1].
    for (std::size_t i = 0; i < n && left > 0; ++i) {
        const std::uint64_t room = batch_sizes[i] > shares[i] ? batch_sizes[i] - shares[i] : 0;
        const std::uint64_t add = static_cast<std::uint64_t>(std::min<u128>(room, left));
        shares[i] += add;
        left -= add;
    }
    return shares;
}

} // namespace zelk
