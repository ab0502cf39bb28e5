/*
 * Tests LaneWaitNotice, which remembers per lane when a wait began and when a line was last
 * written, and decides when a warning line is due. waiting is called on each pass while a lane is
 * idle and returns a line only once the patience has run out and at least a minute has passed
 * since the lane's last line; working ends the wait but leaves that last-line time, and status
 * reports the reason and time waited. wait_reason derives the reason from the lane status and the
 * kind of request failure, and the line names the pool host and the cause parsed from the failure
 * text, falling back to the host given by the lane.
 */
#include "devfee/coordinator/lane_wait_notice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = LaneWaitNotice::Clock;

// Failed template requests as the lane keeps them: the transport's text and
// how the request failed.
const std::optional<PollFailure> REFUSED =
    PollFailure{"POST https://localhost:1/zelk-rpc/: Failed to connect to localhost port 1 after "
                "0 ms: Couldn't connect to server",
                RequestFailure::Transport};
// The same refusal as REFUSED with another elapsed time, used to show a changed cause text is held
// back by the minute.
const std::optional<PollFailure> REFUSED_LATER =
    PollFailure{"POST https://localhost:1/zelk-rpc/: Failed to connect to localhost port 1 after "
                "3 ms: Couldn't connect to server",
                RequestFailure::Transport};
const std::optional<PollFailure> UNRESOLVED =
    PollFailure{"POST https://locahost:8443/zelk-rpc/: Could not resolve host: locahost",
                RequestFailure::Transport};
const std::optional<PollFailure> HTTP_500 =
    PollFailure{"HTTP 500 Internal Server Error from https://pool.example/zelk-rpc/",
                RequestFailure::HttpServerError};
const std::optional<PollFailure> RPC_ERROR =
    PollFailure{"RPC error: {\"code\":-32000}", RequestFailure::PoolAnswer};
// No failed request: the lane is idle without an error.
const std::optional<PollFailure> NONE;

// Any status other than Working lets the failure kind decide the reason.
constexpr LaneStatus FAILED = LaneStatus::Other;

TEST(LaneWaitNotice, SaysLaneReasonPoolAndCauseAfterAFewSecondsThenOncePerMinute) {
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    // The wait begins; nothing before the patience runs out.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0, FAILED, REFUSED, "fallback"), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 4900ms, FAILED, REFUSED, "fallback"),
              std::nullopt);
    // At 5 s the line gives reason, wait, policy, the host and port from the failing URL, and the
    // text after the URL as cause.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 5s, FAILED, REFUSED, "fallback"),
              "developer pool unreachable for 5 s \u00B7 GPUs wait (fee policy: fail-closed) "
              "\u00B7 pool localhost:1 \u00B7 Failed to connect to localhost port 1 after 0 ms: "
              "Couldn't connect to server");
    // Within the minute nothing more, not even for a new cause.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 30s, FAILED, REFUSED_LATER, "fallback"),
              std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 40s, FAILED, UNRESOLVED, "fallback"),
              std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 64900ms, FAILED, REFUSED, "fallback"),
              std::nullopt);
    // A minute after the last line: again, with the wait since its start.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 65s, FAILED, REFUSED_LATER, "fallback"),
              "developer pool unreachable for 65 s \u00B7 GPUs wait (fee policy: fail-closed) "
              "\u00B7 pool localhost:1 \u00B7 Failed to connect to localhost port 1 after 3 ms: "
              "Couldn't connect to server");
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 100s, FAILED, UNRESOLVED, "fallback"),
              std::nullopt);
    // Waits of 120 s or more are shown in whole minutes, so 185 s reads 3 min, and the host now
    // comes from the newest failure.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 185s, FAILED, UNRESOLVED, "fallback"),
              "developer pool unreachable for 3 min \u00B7 GPUs wait (fee policy: fail-closed) "
              "\u00B7 pool locahost:8443 \u00B7 Could not resolve host: locahost");
}

TEST(LaneWaitNotice, AtMostOneLinePerMinuteHoweverOftenTheCauseChanges) {
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    const std::optional<PollFailure> causes[] = {REFUSED, UNRESOLVED, HTTP_500, RPC_ERROR};
    int lines = 0;
    // Calls every 250 ms for ten minutes, cycling the four causes on each call.
    for (int ms = 0; ms <= 600'000; ms += 250)
        if (notice.waiting(Lane::Developer, t0 + std::chrono::milliseconds(ms), FAILED,
                           causes[(ms / 250) % 4], "x"))
            ++lines;
    // At 5 s, then at 65 s, 125 s, ... 545 s: ten lines in ten minutes.
    EXPECT_EQ(lines, 10);
}

TEST(LaneWaitNotice, LanesAreApartAndWorkStartsTheWaitAfreshButNotTheMinute) {
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    EXPECT_EQ(notice.waiting(Lane::Developer, t0, FAILED, REFUSED, "x"), std::nullopt);
    EXPECT_NE(notice.waiting(Lane::Developer, t0 + 6s, FAILED, REFUSED, "x"), std::nullopt);
    // The operator lane's wait is its own.
    EXPECT_EQ(notice.waiting(Lane::Operator, t0 + 6s, FAILED, UNRESOLVED, "x"), std::nullopt);
    EXPECT_NE(notice.waiting(Lane::Operator, t0 + 11s, FAILED, UNRESOLVED, "x"), std::nullopt);
    // Work came: a new wait is counted from its own start...
    notice.working(Lane::Developer);
    EXPECT_EQ(notice.status(Lane::Developer, t0 + 19s), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 20s, FAILED, REFUSED, "x"), std::nullopt);
    EXPECT_EQ(notice.status(Lane::Developer, t0 + 25s)->waited, 5s);
    // ...but a lane flapping between short waits and rounds is still said
    // once a minute at most.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 25s, FAILED, REFUSED, "x"), std::nullopt);
    notice.working(Lane::Developer);
    // Another wait starts at 40 s after the second round of work.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 40s, FAILED, REFUSED, "x"), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 65s, FAILED, REFUSED, "x"), std::nullopt);
    // 66 s is one minute after the line at 6 s; the 26 s shown are counted from 40 s.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 66s, FAILED, REFUSED, "x"),
              "developer pool unreachable for 26 s \u00B7 GPUs wait (fee policy: fail-closed) "
              "\u00B7 pool localhost:1 \u00B7 Failed to connect to localhost port 1 after 0 ms: "
              "Couldn't connect to server");
}

TEST(LaneWaitNotice, StatusCarriesTheReasonAndTheTimeSinceTheWaitBegan) {
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    EXPECT_EQ(notice.status(Lane::Developer, t0), std::nullopt);
    (void)notice.waiting(Lane::Developer, t0 + 2s, LaneStatus::Working, NONE, "x");
    ASSERT_TRUE(notice.status(Lane::Developer, t0 + 3s));
    EXPECT_EQ(notice.status(Lane::Developer, t0 + 3s)->reason, WaitReason::NoWork);
    EXPECT_EQ(notice.status(Lane::Developer, t0 + 3s)->waited, 1s);
    (void)notice.waiting(Lane::Developer, t0 + 4s, FAILED, REFUSED, "x");
    EXPECT_EQ(notice.status(Lane::Developer, t0 + 182s)->reason, WaitReason::Unreachable);
    EXPECT_EQ(notice.status(Lane::Developer, t0 + 182s)->waited, 180s);
    EXPECT_EQ(notice.status(Lane::Operator, t0 + 182s), std::nullopt);
}

TEST(LaneWaitNotice, WithoutAFailureSaidLaterAndTheHostFromTheLane) {
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    // No failed request (a slow pool): said only after the longer patience.
    EXPECT_EQ(notice.waiting(Lane::Operator, t0, LaneStatus::Working, NONE, "pool.example"),
              std::nullopt);
    // Without a failure the patience is 30 s, and the host is the lane's own.
    EXPECT_EQ(notice.waiting(Lane::Operator, t0 + 29s, LaneStatus::Working, NONE, "pool.example"),
              std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Operator, t0 + 30s, LaneStatus::Working, NONE, "pool.example"),
              "operator pool sending no work for 30 s \u00B7 GPUs wait (fee policy: "
              "fail-closed) \u00B7 pool pool.example");
    // An RPC error carries no URL: the lane's pool host is named.
    LaneWaitNotice other;
    EXPECT_EQ(other.waiting(Lane::Operator, t0, FAILED, RPC_ERROR, "pool.example"), std::nullopt);
    // An RPC error names no URL, so the line falls back to the lane's host, and the cause is the
    // whole text.
    EXPECT_EQ(other.waiting(Lane::Operator, t0 + 11s, FAILED, RPC_ERROR, "pool.example"),
              "operator pool answering with errors for 11 s \u00B7 GPUs wait (fee policy: "
              "fail-closed) \u00B7 pool pool.example \u00B7 RPC error: {\"code\":-32000}");
}

TEST(LaneWaitNotice, ReasonFromStatusAndHowTheRequestFailed) {
    struct Case {
        LaneStatus status;
        std::optional<RequestFailure> failure;
        WaitReason reason;
    };
    // Working gives NoWork whatever failure is left; Preparing and Stale decide by status alone;
    // otherwise transport, timeout and authentication mean unreachable, and HTTP statuses or a bad
    // pool answer mean pool errors, even when unauthorized.
    const Case cases[] = {
        {LaneStatus::Working, std::nullopt, WaitReason::NoWork},
        // A failure left over while the lane works again does not count.
        {LaneStatus::Working, RequestFailure::Transport, WaitReason::NoWork},
        {LaneStatus::Other, std::nullopt, WaitReason::NoWork},
        {LaneStatus::Other, RequestFailure::Transport, WaitReason::Unreachable},
        {LaneStatus::Other, RequestFailure::Timeout, WaitReason::Unreachable},
        {LaneStatus::Other, RequestFailure::Authentication, WaitReason::Unreachable},
        {LaneStatus::Other, RequestFailure::HttpServerError, WaitReason::PoolError},
        {LaneStatus::Other, RequestFailure::HttpOtherStatus, WaitReason::PoolError},
        {LaneStatus::Other, RequestFailure::PoolAnswer, WaitReason::PoolError},
        {LaneStatus::Unauthorized, RequestFailure::HttpOtherStatus, WaitReason::PoolError},
        {LaneStatus::Preparing, RequestFailure::PoolAnswer, WaitReason::Preparing},
        {LaneStatus::Stale, RequestFailure::PoolAnswer, WaitReason::UnusableWork},
    };
    // Enums print as integers, with -1 for no failure, to name a failing case.
    for (const Case& c : cases)
        EXPECT_EQ(wait_reason(c.status, c.failure), c.reason)
            << static_cast<int>(c.status) << " " << (c.failure ? static_cast<int>(*c.failure) : -1);
}

// The host is taken from the URL in the failure text, so at 5 s the line names the pool from the
// text, not the lane's host argument.
TEST(LaneWaitNotice, TheReasonComesFromTheKindNotTheText) {
    // A request whose text reads like the transport's but whose answer came
    // (a body the client could not use): the pool answers with errors.
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    const std::optional<PollFailure> answered =
        PollFailure{"POST https://pool.example/zelk-rpc/: response body could not be decoded",
                    RequestFailure::PoolAnswer};
    (void)notice.waiting(Lane::Operator, t0, FAILED, answered, "pool.example");
    EXPECT_EQ(notice.status(Lane::Operator, t0 + 1s)->reason, WaitReason::PoolError);
    EXPECT_EQ(notice.waiting(Lane::Operator, t0 + 5s, FAILED, answered, "x"),
              "operator pool answering with errors for 5 s \u00B7 GPUs wait (fee policy: "
              "fail-closed) \u00B7 pool pool.example \u00B7 response body could not be decoded");
    // A timeout whose text carries no URL is still unreachable, on the lane's pool.
    LaneWaitNotice other;
    // With no URL in the text, the lane's host and port are named.
    const std::optional<PollFailure> timed_out =
        PollFailure{"operation timed out", RequestFailure::Timeout};
    (void)other.waiting(Lane::Developer, t0, FAILED, timed_out, "dev.example:443");
    EXPECT_EQ(other.waiting(Lane::Developer, t0 + 5s, FAILED, timed_out, "dev.example:443"),
              "developer pool unreachable for 5 s \u00B7 GPUs wait (fee policy: fail-closed) "
              "\u00B7 pool dev.example:443 \u00B7 operation timed out");
}

// Below 120 s whole seconds are shown, truncated (119.9 s reads 119 s); up to 7199 s whole
// minutes; from 7200 s hours and minutes, so 180061 s reads 50 h 1 min.
TEST(LaneWaitNotice, DurationText) {
    EXPECT_EQ(wait_duration_text(0s), "0 s");
    EXPECT_EQ(wait_duration_text(119900ms), "119 s");
    EXPECT_EQ(wait_duration_text(120s), "2 min");
    EXPECT_EQ(wait_duration_text(7199s), "119 min");
    EXPECT_EQ(wait_duration_text(7200s), "2 h 0 min");
    EXPECT_EQ(wait_duration_text(3600s * 50 + 61s), "50 h 1 min");
}

// The cause is the text after the method and URL prefix; a status line without that prefix is its
// own cause, though its host is still taken from the URL after "from". The host keeps a port only
// when the URL has one, and text with no URL has no host.
TEST(PoolErrorText, CauseAndHost) {
    EXPECT_EQ(pool_error_cause(UNRESOLVED->text), "Could not resolve host: locahost");
    EXPECT_EQ(pool_error_host(UNRESOLVED->text), "locahost:8443");
    const char* status = "HTTP 500 Internal Server Error from https://pool.example/zelk-rpc/";
    EXPECT_EQ(pool_error_cause(status), status);
    EXPECT_EQ(pool_error_host(status), "pool.example");
    EXPECT_EQ(pool_error_host("RPC returned null result"), std::nullopt);
}

} // namespace
} // namespace zelk
