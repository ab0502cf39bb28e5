/*
 * Tests the two decisions a lane makes each scheduling pass: lane_ready says whether the due lane
 * has a job it may mine now, and template_request says whether to ask the pool for a template and
 * whether that request is immediate or a long-poll. Lane state is set through lane_fields from the
 * test peer header, and every time is measured against the fixed NOW.
 */
#include "devfee/coordinator/lane_readiness.hpp"

#include <gtest/gtest.h>

#include "lane_test_peer.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

const PoolClock::time_point NOW = PoolClock::time_point{} + 1000s;

// A lane holding job "job-1" with room for two requests in flight, expiring after the given span
// and due for refresh one second after NOW.
LanePoolState lane_with_job(bool reusable_endpoint, PoolClock::duration expires_in) {
    LanePoolState lane;
    lane_fields(lane).reusable_endpoint = reusable_endpoint;
    lane_fields(lane).in_flight_limit = 2;
    lane_fields(lane).job = "job-1";
    lane_fields(lane).expiry = NOW + expires_in;
    lane_fields(lane).refresh_at = NOW + 1s;
    return lane;
}

TEST(LaneReadiness, DueLaneMustHaveAUsableJob) {
    LanePoolState none;
    lane_fields(none).in_flight_limit = 2;
    EXPECT_FALSE(lane_ready(none, false, NOW));

    // A job must have at least 100 ms of life left: exactly 100 ms is ready, 1 ns less is not.
    EXPECT_TRUE(lane_ready(lane_with_job(false, 2s), false, NOW));
    EXPECT_FALSE(lane_ready(lane_with_job(false, 90ms), false, NOW)); // too close to expiry
    EXPECT_FALSE(lane_ready(lane_with_job(false, 100ms - 1ns), false, NOW));
    EXPECT_TRUE(lane_ready(lane_with_job(false, 100ms), false, NOW));
    EXPECT_FALSE(lane_ready(lane_with_job(false, -1s), false, NOW)); // expired

    // A single-use job is consumed once its id is listed; a reusable job ignores that list.
    LanePoolState consumed = lane_with_job(false, 10s);
    lane_fields(consumed).consumed_templates.push_back("job-1");
    EXPECT_FALSE(lane_ready(consumed, false, NOW));
    EXPECT_TRUE(lane_ready(consumed, true, NOW)); // a reusable job is not consumed

    // The in-flight limit of 2 blocks a single-use job but not a reusable one.
    LanePoolState busy = lane_with_job(false, 10s);
    lane_fields(busy).in_flight = 2;
    EXPECT_FALSE(lane_ready(busy, false, NOW));
    EXPECT_TRUE(lane_ready(busy, true, NOW));
}

// The expected result is empty for no request, PollRequest{} for an immediate request, or a job id
// with a long-poll wait in milliseconds.
TEST(TemplateRequests, WhoAsksAndWhen) {
    struct Case {
        const char* name;
        LanePoolState lane;
        bool due;
        bool reusable_job;
        std::optional<PollRequest> request;
    };
    auto no_job = [](bool reusable_endpoint, std::uint64_t in_flight) {
        LanePoolState lane;
        lane_fields(lane).reusable_endpoint = reusable_endpoint;
        lane_fields(lane).in_flight_limit = 2;
        lane_fields(lane).in_flight = in_flight;
        return lane;
    };
    // Takes the lane by value, so each case mutates its own copy.
    auto with = [](LanePoolState lane, auto change) {
        change(lane);
        return lane;
    };
    const PollRequest immediate{};
    // Long-poll waits are cut to fit the job's remaining life: 15000 becomes 9500 with 10 s left,
    // 2000 stays 2000, and with 300 ms left the wait drops to 0. A request_not_before after NOW
    // holds every request, long-polls included; equal to NOW it no longer does.
    std::vector<Case> cases = {
        {"due lane without job", no_job(false, 0), true, false, immediate},
        {"other lane, plain endpoint", no_job(false, 0), false, false, std::nullopt},
        {"other lane, reusable endpoint", no_job(true, 0), false, false, immediate},
        {"request pending",
         with(no_job(false, 0), [](auto& l) { lane_fields(l).request_pending = true; }), true,
         false, std::nullopt},
        {"no job, in-flight limit reached", no_job(false, 2), true, false, std::nullopt},
        {"single-use job still fresh", lane_with_job(false, 10s), true, false, std::nullopt},
        {"single-use job expired", lane_with_job(false, 0s), true, false, immediate},
        {"single-use job consumed",
         with(lane_with_job(false, 10s),
              [](auto& l) { lane_fields(l).consumed_templates.push_back("job-1"); }),
         true, false, immediate},
        {"single-use job consumed, limit reached",
         with(lane_with_job(false, 10s),
              [](auto& l) {
                  lane_fields(l).consumed_templates.push_back("job-1");
                  lane_fields(l).in_flight = 2;
              }),
         true, false, std::nullopt},
        {"reusable job, no long-poll, before refresh", lane_with_job(true, 10s), true, true,
         std::nullopt},
        {"reusable job, refresh time reached",
         with(lane_with_job(true, 10s), [](auto& l) { lane_fields(l).refresh_at = NOW; }), true,
         true, immediate},
        {"reusable job long-polls with its id",
         with(lane_with_job(true, 10s), [](auto& l) { lane_fields(l).long_poll_wait_ms = 15000; }),
         true, true, PollRequest{"job-1", 9500}},
        {"long-poll wait shorter than the job's life",
         with(lane_with_job(true, 10s), [](auto& l) { lane_fields(l).long_poll_wait_ms = 2000; }),
         true, true, PollRequest{"job-1", 2000}},
        {"long-poll too close to expiry asks for an immediate answer",
         with(lane_with_job(true, 300ms),
              [](auto& l) { lane_fields(l).long_poll_wait_ms = 15000; }),
         true, true, PollRequest{"job-1", 0}},
        {"reusable endpoint without job long-polls without id",
         with(no_job(true, 0), [](auto& l) { lane_fields(l).long_poll_wait_ms = 15000; }), true,
         false, PollRequest{std::nullopt, 15000}},
        {"backing off after templates it could not mine",
         with(lane_with_job(false, 0s),
              [](auto& l) { lane_fields(l).request_not_before = NOW + 1ms; }),
         true, false, std::nullopt},
        {"back-off over",
         with(lane_with_job(false, 0s), [](auto& l) { lane_fields(l).request_not_before = NOW; }),
         true, false, immediate},
        {"back-off holds a long-poll too",
         with(lane_with_job(true, 10s),
              [](auto& l) {
                  lane_fields(l).long_poll_wait_ms = 15000;
                  lane_fields(l).request_not_before = NOW + 100ms;
              }),
         true, true, std::nullopt},
        {"plain endpoint never long-polls",
         with(lane_with_job(false, 0s), [](auto& l) { lane_fields(l).long_poll_wait_ms = 15000; }),
         true, false, immediate},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(template_request(c.lane, c.due, c.reusable_job, NOW), c.request) << c.name;
    }
}

} // namespace
} // namespace zelk
