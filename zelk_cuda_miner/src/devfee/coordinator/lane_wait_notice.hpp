#pragma once
// The normal-level notice of a due lane that has no work: while the GPUs wait
// (fail-closed) for the due lane, the lane's own pool lines say only
// "connection issue · retrying" and the cause is a debug line. After a few
// seconds without work this says which lane waits, on which pool, and why
// (the last failed template request's cause), e.g.
//   developer lane has had no work for 5 s · pool localhost:1 · Failed to
//   connect to localhost port 1 after 0 ms: Couldn't connect to server
// At most one line per lane per minute, and again at once when the cause
// changes (numbers in it, such as elapsed milliseconds, do not count as a
// change). Pure: the caller passes the time, so tests drive a fake clock.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "devfee/support/lane.hpp"

namespace zelk {

class LaneWaitNotice {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration PATIENCE = std::chrono::seconds(5);
    static constexpr Clock::duration REPEAT = std::chrono::seconds(60);

    // The due lane `lane` has no usable work at `now`. `error_text` is the
    // full text of the lane's last failed template request since it last had
    // work ("" when none failed: then nothing is said, the pool may just be
    // slow); `pool_host` names the pool when the text carries no URL. The line
    // to write, if one is due.
    std::optional<std::string> waiting(Lane lane, Clock::time_point now,
                                       std::string_view error_text, std::string_view pool_host);
    // The lane has work again: its wait, and its rate limit, start afresh.
    void working(Lane lane);

private:
    struct LaneWait {
        std::optional<Clock::time_point> since;
        std::optional<Clock::time_point> said_at;
        std::string said_cause; // with digits masked
    };
    std::array<LaneWait, 2> lanes_{};
};

// The cause part of a pool error text: what follows "POST <url>: ", or the
// whole text. And the host (":port" when named) of the URL in it, if any.
std::string pool_error_cause(std::string_view error_text);
std::optional<std::string> pool_error_host(std::string_view error_text);

} // namespace zelk
