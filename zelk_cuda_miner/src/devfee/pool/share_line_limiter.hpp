#pragma once
// The share-line limiter: at most SHARE_LINES_PER_WINDOW short share lines per
// lane in any one-second window, so that a burst of answers cannot flood the
// console. Lines it holds back are counted, not lost silently.

#include <chrono>
#include <cstdint>

#include "devfee/pool/pool_event.hpp"

namespace zelk {

inline constexpr std::uint32_t SHARE_LINES_PER_WINDOW = 8;
inline constexpr std::chrono::seconds SHARE_LINE_WINDOW{1};

struct ShareLineWindow {
    PoolClock::time_point start{}; // when the window began
    std::uint32_t count = 0;       // lines written in it
};

// Whether a short share line may be written at `now`. Within a second of the
// window's start (or when the clock reads earlier than it) the line passes
// while fewer than 8 were written, and a refused line adds 1 to `suppressed`
// (saturating); a second or more after it the window restarts at `now`. A
// line that passes is counted in the window.
bool admit_share_line(ShareLineWindow& window, PoolClock::time_point now,
                      std::uint64_t& suppressed);

} // namespace zelk
