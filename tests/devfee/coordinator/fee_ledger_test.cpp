/*
 * Tests FeeLedger, which counts completed nonces per lane and alternates a developer phase of one
 * quantum with an operator phase of 19 quanta, tracking the due lane and what is left of the
 * phase. credit_completed is the only way the tests change a ledger's counters through its own
 * code; it checks the lane, the remainder and counter overflow before touching anything, so those
 * failures leave the ledger equal to its earlier value. It then credits, switches phase when the
 * remainder reaches zero, and checks a prepayment bound last, so a failure of that bound keeps the
 * credit. Other tests set fields directly to build mid-run states.
 */
#include "devfee/coordinator/fee_ledger.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace zelk {
namespace {

// Equal to the ledger's quantum, as the first test asserts; every expected count below is a
// multiple of it or an offset from one.
constexpr std::uint64_t Q = 4194304;

// Success becomes "ok" and a failure its full text, so one string comparison checks both the
// outcome and the exact message.
std::string text(const Result<void>& r) { return r ? std::string("ok") : r.error().full_text(); }

TEST(FeeLedger, NewProcessStartsWithTheDeveloperQuantum) {
    const FeeLedger ledger;
    EXPECT_TRUE(ledger.operator_completed == 0);
    EXPECT_TRUE(ledger.developer_completed == 0);
    EXPECT_TRUE(ledger.phase_remainder == Q);
    EXPECT_EQ(ledger.quantum, Q);
    EXPECT_EQ(ledger.due_lane, Lane::Developer);
}

// Credits the due lane as the scheduler does: rounds of at most `round`
// nonces, never past the phase remainder. Returns the lane that was credited.
Lane credit_one_phase(FeeLedger& ledger, std::uint64_t round) {
    const Lane lane = ledger.due_lane;
    const u128 phase = ledger.phase_remainder;
    u128 credited = 0;
    // Stops when the credit that empties the phase flips the due lane, or when the whole phase
    // size has been credited.
    while (ledger.due_lane == lane && credited < phase) {
        // The last round is trimmed to the remainder: with rounds of 1000003, four full rounds
        // credit 4000012 and the fifth credits 194292, which is exactly what remains of the
        // 4194304.
        const auto n = static_cast<std::uint64_t>(std::min<u128>(round, ledger.phase_remainder));
        EXPECT_EQ(text(ledger.credit_completed(lane, n)), "ok");
        credited += n;
    }
    // A phase must be credited exactly, neither short nor past its size.
    EXPECT_TRUE(credited == phase);
    return lane;
}

TEST(FeeLedger, ScheduleAlternatesOneDeveloperAndNineteenOperatorQuanta) {
    // Uneven round sizes, as the scheduler's adaptive batches give.
    for (const std::uint64_t round : {Q, std::uint64_t{131072}, std::uint64_t{1000003}}) {
        FeeLedger ledger;
        for (std::uint64_t cycle = 1; cycle <= 3; ++cycle) {
            EXPECT_EQ(credit_one_phase(ledger, round), Lane::Developer);
            // After the developer phase of cycle n, developer work is n quanta and operator work
            // n-1 times 19 quanta.
            EXPECT_TRUE(ledger.developer_completed == cycle * Q) << round;
            EXPECT_TRUE(ledger.operator_completed == (cycle - 1) * 19 * Q) << round;
            EXPECT_EQ(ledger.due_lane, Lane::Operator);
            EXPECT_TRUE(ledger.phase_remainder == 19 * Q);

            EXPECT_EQ(credit_one_phase(ledger, round), Lane::Operator);
            EXPECT_TRUE(ledger.developer_completed == cycle * Q);
            EXPECT_TRUE(ledger.operator_completed == cycle * 19 * Q);
            EXPECT_EQ(ledger.due_lane, Lane::Developer);
            EXPECT_TRUE(ledger.phase_remainder == Q);
            // Exactly one twentieth over whole cycles.
            EXPECT_TRUE(ledger.developer_completed * 20 ==
                        ledger.developer_completed + ledger.operator_completed);
        }
    }
}

TEST(FeeLedger, ShortRunCreditsEverythingToTheDeveloper) {
    FeeLedger ledger;
    ASSERT_EQ(text(ledger.credit_completed(Lane::Developer, 600000)), "ok");
    ASSERT_EQ(text(ledger.credit_completed(Lane::Developer, 400000)), "ok");
    EXPECT_TRUE(ledger.developer_completed == 1000000);
    EXPECT_TRUE(ledger.operator_completed == 0);
    // Two credits totalling 1000000 leave 3194304 of the developer quantum and no switch.
    EXPECT_TRUE(ledger.phase_remainder == Q - 1000000);
    EXPECT_EQ(ledger.due_lane, Lane::Developer);
}

// A credit expected to fail: the ledger before, the lane and count given, and the exact error
// text.
struct Rejected {
    const char* name;
    FeeLedger before;
    Lane lane;
    std::uint64_t count;
    const char* message;
};

// Builds a ledger in the middle of an operator phase with the given counters and remainder.
FeeLedger operator_phase(u128 op, u128 dev, u128 remainder) {
    FeeLedger l;
    l.operator_completed = op;
    l.developer_completed = dev;
    l.phase_remainder = remainder;
    l.due_lane = Lane::Operator;
    return l;
}

TEST(FeeLedger, RejectedCreditsLeaveTheLedgerAsItWas) {
    const FeeLedger fresh;
    // Wrong lane, a count above the remainder (4194305 against a fresh 4194304; 19Q = 79691776
    // against 79691676 left after 100 nonces) and an operator counter at U128_MAX - 2 that a
    // credit of 3 would overflow although 3 fits in the phase.
    const Rejected cases[] = {
        {"operator while developer due", fresh, Lane::Operator, 10,
         "completed operator work while developer phase was due"},
        {"developer while operator due", operator_phase(5, Q, 19 * Q - 5), Lane::Developer, 1,
         "completed developer work while operator phase was due"},
        {"more than the remainder", fresh, Lane::Developer, Q + 1,
         "completed 4194305 nonces exceed the current phase remainder 4194304"},
        {"more than a partial remainder", operator_phase(100, Q, 19 * Q - 100), Lane::Operator,
         19 * Q, "completed 79691776 nonces exceed the current phase remainder 79691676"},
        {"operator counter overflow", operator_phase(U128_MAX - 2, Q, 19 * Q), Lane::Operator, 3,
         "operator nonce counter overflow"},
    };
    for (const auto& c : cases) {
        FeeLedger ledger = c.before;
        EXPECT_EQ(text(ledger.credit_completed(c.lane, c.count)), c.message) << c.name;
        // Relies on FeeLedger's equality operator: every field must be unchanged.
        EXPECT_EQ(ledger, c.before) << c.name;
    }
}

TEST(FeeLedger, DeveloperCounterOverflowLeavesTheLedgerAsItWas) {
    FeeLedger ledger;
    // A credit of 2 fits the fresh quantum, so only the overflow of U128_MAX - 1 plus 2 can reject
    // it.
    ledger.developer_completed = U128_MAX - 1;
    const FeeLedger before = ledger;
    EXPECT_EQ(text(ledger.credit_completed(Lane::Developer, 2)),
              "developer nonce counter overflow");
    EXPECT_EQ(ledger, before);
}

// The prepayment bound is checked after the credit and the phase switch; a
// failure there keeps those steps (the run ends on it anyway).
TEST(FeeLedger, PrepaymentBoundAndItsOverflows) {
    struct Case {
        const char* name;
        FeeLedger before;
        Lane lane;
        std::uint64_t count;
        const char* message;
    };
    // Crediting 1 here gives 19 x (Q + 1) = 19Q + 19 against operator 0 plus 19Q, breaking the
    // bound.
    FeeLedger ahead; // a second developer phase with no operator work in between
    ahead.developer_completed = Q;
    FeeLedger huge_dev;
    huge_dev.developer_completed = U128_MAX / 19; // 19 x (this + 1) overflows
    const Case cases[] = {
        {"developer one quantum ahead", ahead, Lane::Developer, 1,
         "developer work exceeded the one-quantum prepayment bound"},
        {"19 x developer overflows", huge_dev, Lane::Developer, 1,
         "developer nonce counter overflow"},
        {"operator + 19 quanta overflows", operator_phase(U128_MAX - 19 * Q, 0, 19 * Q),
         Lane::Operator, 1, "completed nonce counter overflow"},
    };
    for (const auto& c : cases) {
        FeeLedger ledger = c.before;
        EXPECT_EQ(text(ledger.credit_completed(c.lane, c.count)), c.message) << c.name;
        // Unlike rejected credits, the counter has grown by the count and the remainder shrunk by
        // it even though an error is returned.
        EXPECT_TRUE(ledger.completed(c.lane) == c.before.completed(c.lane) + c.count) << c.name;
        EXPECT_TRUE(ledger.phase_remainder == c.before.phase_remainder - c.count) << c.name;
    }
}

// After exactly one developer quantum, 19 x Q equals 0 + 19Q: the bound allows equality, so the
// first phase is accepted.
TEST(FeeLedger, BoundHoldsWithEqualityRightAfterTheFirstDeveloperPhase) {
    FeeLedger ledger;
    ASSERT_EQ(text(ledger.credit_completed(Lane::Developer, Q)), "ok");
    EXPECT_TRUE(ledger.developer_completed == Q);
    EXPECT_TRUE(ledger.operator_completed == 0);
    EXPECT_TRUE(ledger.phase_remainder == 19 * Q);
    EXPECT_EQ(ledger.due_lane, Lane::Operator);
    EXPECT_TRUE(19 * ledger.developer_completed == ledger.operator_completed + 19 * Q);
}

} // namespace
} // namespace zelk
