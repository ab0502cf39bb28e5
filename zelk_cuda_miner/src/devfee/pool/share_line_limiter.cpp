/*
 * Limits short share lines with a fixed one-second window per lane. The window restarts only when
 * a line arrives after it has run out.
 */
#include "devfee/pool/share_line_limiter.hpp"

#include "saturating.hpp"

namespace zelk {

bool admit_share_line(ShareLineWindow& window, PoolClock::time_point now,
                      std::uint64_t& suppressed) {
    const bool within = now < window.start || now - window.start < SHARE_LINE_WINDOW;
    if (!within) {
        window.start = now;
        window.count = 0;
    }
    if (window.count >= SHARE_LINES_PER_WINDOW) {
        saturating_add(suppressed);
        return false;
    }
    ++window.count;
    return true;
}

} // namespace zelk
