#pragma once
// The normal-level warning of a due lane that has no usable work: while the
// GPUs wait (fail-closed) for the due lane, the lane's own pool lines say only
// "connection issue · retrying" and the cause is a debug line. After a few
// seconds without work this says which lane waits, for how long, why, on which
// pool, and the cause (the last failed template request's text), e.g.
//   developer pool unreachable for 3 min · GPUs wait (fee policy: fail-closed)
//   · pool localhost:1 · Failed to connect to localhost port 1 after 0 ms:
//   Couldn't connect to server
// At most one line per lane per minute. The wait's reason and length are also
// what the monitoring API shows (status). Pure: the caller passes the time, so
// tests drive a fake clock.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "devfee/monitor/run_snapshot.hpp"
#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/support/lane.hpp"

namespace zelk {

// Why a due lane has no usable work, from its status and how its last
// template request failed (none: no request failed).
WaitReason wait_reason(LaneStatus status, std::optional<RequestFailure> failure);

// A lane's wait as the API shows it.
struct LaneWait {
    WaitReason reason = WaitReason::NoWork;
    std::chrono::steady_clock::duration waited{};
};

class LaneWaitNotice {
public:
    using Clock = std::chrono::steady_clock;
    // The first line after this long without work when a request failed...
    static constexpr Clock::duration PATIENCE = std::chrono::seconds(5);
    // ...and after this long when none failed (the pool may just be slow).
    static constexpr Clock::duration QUIET_PATIENCE = std::chrono::seconds(30);
    static constexpr Clock::duration REPEAT = std::chrono::seconds(60);

    // The due lane `lane` has no usable work at `now`. `status` and `failure`
    // are the lane's (see wait_reason; the failure's text gives the line its
    // cause); `pool_host` names the pool when the text carries no URL. The
    // line to write, if one is due.
    std::optional<std::string> waiting(Lane lane, Clock::time_point now, LaneStatus status,
                                       const std::optional<PollFailure>& failure,
                                       std::string_view pool_host);
    // The lane has work again: its next wait starts afresh, the once-a-minute
    // limit goes on.
    void working(Lane lane);
    // The lane's wait at `now`, if it is waiting.
    std::optional<LaneWait> status(Lane lane, Clock::time_point now) const;

private:
    struct Wait {
        std::optional<Clock::time_point> since;
        std::optional<Clock::time_point> said_at;
        WaitReason reason = WaitReason::NoWork;
    };
    std::array<Wait, LANE_COUNT> lanes_{};
};

// "12 s" under two minutes, "3 min" under two hours, else "5 h 20 min".
std::string wait_duration_text(std::chrono::steady_clock::duration waited);

// The cause part of a pool error text: what follows "POST <url>: ", or the
// whole text. And the host (":port" when named) of the URL in it, if any.
std::string pool_error_cause(std::string_view error_text);
std::optional<std::string> pool_error_host(std::string_view error_text);

} // namespace zelk
