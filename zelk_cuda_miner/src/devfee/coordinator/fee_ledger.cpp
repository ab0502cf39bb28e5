/*
 * Credits completed GPU nonces to the lane whose phase is due, moves the schedule between the
 * developer and operator phases, and checks that developer work never runs more than one quantum
 * ahead of its share.
 */
#include "devfee/coordinator/fee_ledger.hpp"

#include <fmt/format.h>

namespace zelk {
namespace {

constexpr u128 DEVELOPER_SHARE_RATIO = OPERATOR_PHASE_QUANTA / DEVELOPER_PHASE_QUANTA;
// The ratio is 19 / 1 = 19; the assertion keeps the division exact.
static_assert(OPERATOR_PHASE_QUANTA % DEVELOPER_PHASE_QUANTA == 0);

// Returns none when a * b would exceed U128_MAX, testing b against U128_MAX / a so the product is
// never formed on overflow; an `a` of zero skips the test.
std::optional<u128> checked_mul(u128 a, u128 b) {
    if (a != 0 && b > U128_MAX / a) return std::nullopt;
    return a * b;
}

} // namespace

Result<void> FeeLedger::credit_completed(Lane lane, std::uint64_t count) {
    if (lane != due_lane) {
        return fail(fmt::format("completed {} work while {} phase was due", lane_name(lane),
                                lane_name(due_lane)));
    }
    // Since a count may not exceed the remainder, one credit never crosses a phase boundary.
    if (static_cast<u128>(count) > phase_remainder) {
        return fail(fmt::format("completed {} nonces exceed the current phase remainder {}", count,
                                phase_remainder));
    }
    u128& counter = lane == Lane::Operator ? operator_completed : developer_completed;
    const auto credited = checked_add(counter, count);
    if (!credited) {
        return fail(lane == Lane::Operator ? "operator nonce counter overflow"
                                           : "developer nonce counter overflow");
    }
    counter = *credited;
    phase_remainder -= count;

    // With the default quantum of 2^22, the developer phase is 4194304 nonces and the operator
    // phase 19 x 4194304 = 79691776.
    if (phase_remainder == 0) {
        if (due_lane == Lane::Developer) {
            due_lane = Lane::Operator;
            phase_remainder = static_cast<u128>(quantum) * OPERATOR_PHASE_QUANTA;
        } else {
            due_lane = Lane::Developer;
            phase_remainder = static_cast<u128>(quantum) * DEVELOPER_PHASE_QUANTA;
        }
    }

    // Prepayment bound: 19 x developer <= operator + 19 x quantum, that is the
    // developer lane runs at most one quantum ahead of its 5%.
    const auto developer_scaled = checked_mul(developer_completed, DEVELOPER_SHARE_RATIO);
    if (!developer_scaled) return fail("developer nonce counter overflow");
    const auto allowance =
        checked_add(operator_completed, static_cast<u128>(quantum) * DEVELOPER_SHARE_RATIO);
    if (!allowance) return fail("completed nonce counter overflow");
    // Right after the first developer quantum, the developer side is 19 x 2^22 and the allowance 0
    // + 19 x 2^22, so the bound is met exactly.
    if (*developer_scaled > *allowance) {
        return fail("developer work exceeded the one-quantum prepayment bound");
    }
    return {};
}

} // namespace zelk
