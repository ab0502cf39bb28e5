#pragma once
// The books of the developer fee: completed GPU nonces per lane and the
// alternating schedule (one developer quantum, then nineteen operator quanta).
// Owned and written by the scheduler thread alone.

#include <cstdint>

#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/support/lane.hpp"
#include "error.hpp"
#include "u128.hpp"

namespace zelk {

struct FeeLedger {
    u128 operator_completed = 0;  // nonces credited to the operator lane
    u128 developer_completed = 0; // nonces credited to the developer lane
    u128 phase_remainder = FEE_QUANTUM_NONCES * DEVELOPER_PHASE_QUANTA;
    std::uint64_t quantum = FEE_QUANTUM_NONCES;
    Lane due_lane = Lane::Developer; // every process begins with its developer quantum

    // Credits one successfully completed job of `count` nonces mined for `lane`.
    // Checks the lane and the remainder before anything changes; switches phase
    // when the remainder reaches zero; then checks that developer work is never
    // more than one quantum ahead of its share. An error leaves later steps undone.
    Result<void> credit_completed(Lane lane, std::uint64_t count);

    [[nodiscard]] u128 completed(Lane lane) const {
        return lane == Lane::Operator ? operator_completed : developer_completed;
    }

    friend bool operator==(const FeeLedger&, const FeeLedger&) = default;
};

} // namespace zelk
