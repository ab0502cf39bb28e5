// The operator lane's switch rules: when it moves to the next pool, where to,
// when it asks the primary again and when it moves back. Times are given as
// seconds after an arbitrary start.

#include "devfee/pool/failover/failover_rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point T0 = Clock::time_point(1000h);
Clock::time_point at(double seconds) {
    return T0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(CountsTowardFailover, TransportTimeoutsAnd5xxOnly) {
    const struct {
        RequestFailure failure;
        bool counts;
    } cases[] = {
        {RequestFailure::Transport, true},        // no connection, TLS, a refused body
        {RequestFailure::Timeout, true},          // no answer in time
        {RequestFailure::HttpServerError, true},  // 500, 503
        {RequestFailure::HttpOtherStatus, false}, // 404, 401
        {RequestFailure::PoolAnswer, false},      // an RPC error, a body that does not decode
    };
    for (const auto& c : cases)
        EXPECT_EQ(counts_toward_failover(c.failure), c.counts) << static_cast<int>(c.failure);
}

// One input to the rules and what it must return.
struct Step {
    enum Kind { Template, Failure, Other, Probe } kind;
    std::size_t pool = 0;
    double now = 0;
    double due = -1; // Failure / Other: when the pool owed its answer (-1: at `now`)
    std::optional<PoolMove> move{};
};

struct Case {
    const char* name;
    std::size_t pools;
    std::vector<Step> steps;
    std::size_t active_after;
    // Whether a probe is due at these times after the last step (and not at
    // the others listed in `no_probe_at`).
    std::vector<double> probe_at;
    std::vector<double> no_probe_at;
};

constexpr auto NoWork = FailoverReason::NoWork;
constexpr auto Answered = FailoverReason::PrimaryAnswered;

TEST(PoolFailover, SwitchRules) {
    const Case cases[] = {
        {"one pool never moves",
         1,
         {{Step::Failure, 0, 0}, {Step::Failure, 0, 19}, {Step::Failure, 0, 200}},
         0,
         {},
         {0, 100, 1000}},
        {"19 s of failures is not yet 20",
         3,
         {{Step::Failure, 0, 0}, {Step::Failure, 0, 10}, {Step::Failure, 0, 19.9}},
         0,
         {},
         {60, 100}},
        {"20 s of failures moves to the first backup",
         3,
         {{Step::Failure, 0, 0},
          {Step::Failure, 0, 10},
          {Step::Failure, 0, 20, -1, {{0, 1, NoWork}}}},
         1,
         {80, 500},
         {20, 79.9}},
        {"a template from the active pool restarts the count",
         2,
         {{Step::Failure, 0, 0},
          {Step::Template, 0, 15},
          {Step::Failure, 0, 16},
          {Step::Failure, 0, 35.9},
          {Step::Failure, 0, 36, -1, {{0, 1, NoWork}}}},
         1,
         {96},
         {95}},
        {"an answer that is no transport failure restarts the count",
         2,
         {{Step::Failure, 0, 0},
          {Step::Other, 0, 15},
          {Step::Failure, 0, 21},
          {Step::Failure, 0, 40}},
         0,
         {},
         {100}},
        {"a request that hung until its timeout counts from when it was sent",
         2,
         {{Step::Failure, 0, 45, 0, {{0, 1, NoWork}}}},
         1,
         {105},
         {104}},
        {"a long-poll dropped within its hold counts from the failure",
         2,
         {{Step::Failure, 0, 5, 15},
          {Step::Failure, 0, 24.9, 40},
          {Step::Failure, 0, 25, 41, {{0, 1, NoWork}}}},
         1,
         {85},
         {84.9}},
        {"failures of a pool that is not the active one count for nothing",
         2,
         {{Step::Failure, 1, 0}, {Step::Failure, 1, 30}, {Step::Template, 1, 31}},
         0,
         {},
         {100}},
        {"on to the next backup, then around to the primary",
         3,
         {{Step::Failure, 0, 0},
          {Step::Failure, 0, 20, -1, {{0, 1, NoWork}}},
          {Step::Failure, 0, 25}, // the primary's late news: no count, no move
          {Step::Failure, 1, 30},
          {Step::Failure, 1, 50, -1, {{1, 2, NoWork}}},
          {Step::Failure, 2, 51},
          {Step::Failure, 2, 71, -1, {{2, 0, NoWork}}}},
         0,
         {},
         {131, 200}},
        {"the primary's answer to a probe moves back",
         3,
         {{Step::Failure, 0, 0},
          {Step::Failure, 0, 20, -1, {{0, 1, NoWork}}},
          {Step::Template, 1, 21},
          {Step::Probe, 0, 80},
          {Step::Template, 0, 80.5, -1, {{1, 0, Answered}}}},
         0,
         {},
         {140, 1000}},
        {"a failed probe waits a full period for the next",
         2,
         {{Step::Failure, 0, 0},
          {Step::Failure, 0, 20, -1, {{0, 1, NoWork}}},
          {Step::Probe, 0, 80},
          {Step::Failure, 0, 80.2}},
         1,
         {140},
         {139.9}},
        {"a late template of a backup already left moves nothing",
         3,
         {{Step::Failure, 0, 0},
          {Step::Failure, 0, 20, -1, {{0, 1, NoWork}}},
          {Step::Failure, 1, 21},
          {Step::Failure, 1, 41, -1, {{1, 2, NoWork}}},
          {Step::Template, 1, 42}},
         2,
         {80},
         {79}},
        {"a clock that went back moves nothing",
         2,
         {{Step::Failure, 0, 30}, {Step::Failure, 0, 10}},
         0,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolFailover rules(c.pools);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            std::optional<PoolMove> move;
            switch (s.kind) {
            case Step::Template:
                move = rules.on_template(s.pool, at(s.now));
                break;
            case Step::Failure:
            case Step::Other:
                move = rules.on_failure(s.pool, s.kind == Step::Failure,
                                        at(s.due < 0 ? s.now : s.due), at(s.now));
                break;
            case Step::Probe:
                EXPECT_TRUE(rules.probe_due(at(s.now))) << "step " << i;
                rules.note_probe_sent(at(s.now));
                break;
            }
            EXPECT_EQ(move, s.move) << "step " << i;
        }
        EXPECT_EQ(rules.active(), c.active_after);
        for (const double t : c.probe_at)
            EXPECT_TRUE(rules.probe_due(at(t))) << t;
        for (const double t : c.no_probe_at)
            EXPECT_FALSE(rules.probe_due(at(t))) << t;
    }
}

TEST(PoolFailover, TakesTemplatesFromTheActivePoolAndThePrimary) {
    PoolFailover rules(3, FailoverTimes{2s, 5s});
    EXPECT_TRUE(rules.takes_template_from(0));
    EXPECT_FALSE(rules.takes_template_from(1));
    ASSERT_FALSE(rules.on_failure(0, true, at(0), at(1.9)));
    EXPECT_EQ(rules.on_failure(0, true, at(2), at(2)), (PoolMove{0, 1, NoWork}));
    EXPECT_TRUE(rules.takes_template_from(0)); // a probe's answer
    EXPECT_TRUE(rules.takes_template_from(1));
    EXPECT_FALSE(rules.takes_template_from(2));
    // The times given replace 20 s and 60 s.
    EXPECT_FALSE(rules.probe_due(at(6.9)));
    EXPECT_TRUE(rules.probe_due(at(7)));
}

} // namespace
} // namespace zelk
