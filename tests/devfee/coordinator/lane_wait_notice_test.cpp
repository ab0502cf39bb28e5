#include "devfee/coordinator/lane_wait_notice.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = LaneWaitNotice::Clock;

constexpr const char* REFUSED = "POST https://localhost:1/zelk-rpc/: Failed to connect to "
                                "localhost port 1 after 0 ms: Couldn't connect to server";
constexpr const char* REFUSED_LATER = "POST https://localhost:1/zelk-rpc/: Failed to connect to "
                                      "localhost port 1 after 3 ms: Couldn't connect to server";
constexpr const char* UNRESOLVED = "POST https://locahost:8443/zelk-rpc/: Could not resolve "
                                   "host: locahost";

TEST(LaneWaitNotice, SaysLaneHostAndCauseAfterAFewSecondsThenOncePerMinute) {
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    // The wait begins; nothing before the patience runs out.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0, REFUSED, "fallback"), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 4900ms, REFUSED, "fallback"), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 5s, REFUSED, "fallback"),
              "developer lane has had no work for 5 s \u00B7 pool localhost:1 \u00B7 Failed to "
              "connect to localhost port 1 after 0 ms: Couldn't connect to server");
    // The same cause (other numbers in it) within the minute: nothing.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 30s, REFUSED_LATER, "fallback"), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 64s, REFUSED, "fallback"), std::nullopt);
    // A minute after the last line: again.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 65s, REFUSED_LATER, "fallback"),
              "developer lane has had no work for 65 s \u00B7 pool localhost:1 \u00B7 Failed to "
              "connect to localhost port 1 after 3 ms: Couldn't connect to server");
    // A new cause: at once.
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 66s, UNRESOLVED, "fallback"),
              "developer lane has had no work for 66 s \u00B7 pool locahost:8443 \u00B7 Could not "
              "resolve host: locahost");
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 67s, UNRESOLVED, "fallback"), std::nullopt);
}

TEST(LaneWaitNotice, LanesAreApartAndWorkStartsAfresh) {
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    EXPECT_EQ(notice.waiting(Lane::Developer, t0, REFUSED, "x"), std::nullopt);
    EXPECT_NE(notice.waiting(Lane::Developer, t0 + 6s, REFUSED, "x"), std::nullopt);
    // The operator lane's wait is its own.
    EXPECT_EQ(notice.waiting(Lane::Operator, t0 + 6s, UNRESOLVED, "x"), std::nullopt);
    EXPECT_NE(notice.waiting(Lane::Operator, t0 + 11s, UNRESOLVED, "x"), std::nullopt);
    // Work came: a new wait needs its own few seconds, then is said at once.
    notice.working(Lane::Developer);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 20s, REFUSED, "x"), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 24s, REFUSED, "x"), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Developer, t0 + 25s, REFUSED, "x"),
              "developer lane has had no work for 5 s \u00B7 pool localhost:1 \u00B7 Failed to "
              "connect to localhost port 1 after 0 ms: Couldn't connect to server");
}

TEST(LaneWaitNotice, NothingWithoutAFailureAndTheHostFromTheLaneWhenTheTextHasNone) {
    LaneWaitNotice notice;
    const Clock::time_point t0{};
    // No failed request (a slow pool): the wait is not said.
    EXPECT_EQ(notice.waiting(Lane::Operator, t0, "", "pool.example"), std::nullopt);
    EXPECT_EQ(notice.waiting(Lane::Operator, t0 + 10s, "", "pool.example"), std::nullopt);
    // An RPC error carries no URL: the lane's pool host is named.
    EXPECT_EQ(
        notice.waiting(Lane::Operator, t0 + 11s, "RPC error: {\"code\":-32000}", "pool.example"),
        "operator lane has had no work for 11 s \u00B7 pool pool.example \u00B7 RPC error: "
        "{\"code\":-32000}");
}

TEST(PoolErrorText, CauseAndHost) {
    EXPECT_EQ(pool_error_cause(UNRESOLVED), "Could not resolve host: locahost");
    EXPECT_EQ(pool_error_host(UNRESOLVED), "locahost:8443");
    const char* status = "HTTP 500 Internal Server Error from https://pool.example/zelk-rpc/";
    EXPECT_EQ(pool_error_cause(status), status);
    EXPECT_EQ(pool_error_host(status), "pool.example");
    EXPECT_EQ(pool_error_host("RPC returned null result"), std::nullopt);
}

} // namespace
} // namespace zelk
