/*
 * Decides from a lane's pool state and the current time whether to ask its poller for a template,
 * and whether its job may be mined. template_request builds the request and shortens a long-poll
 * wait to the job's remaining time. lane_ready gates a round on the same expiry, consumption and
 * in-flight limits.
 */
#include "devfee/coordinator/lane_readiness.hpp"

#include <algorithm>

namespace zelk {

std::optional<PollRequest> template_request(const LanePoolState& lane, bool due, bool reusable_job,
                                            PoolClock::time_point now) {
    if (!(due || lane.reusable_endpoint()) || lane.request_pending()) return std::nullopt;
    // After templates it could not mine, the lane waits before it asks again.
    if (lane.request_not_before() && now < *lane.request_not_before()) return std::nullopt;
    const bool room = lane.in_flight() < lane.in_flight_limit();
    bool send = false;
    if (!lane.job()) {
        send = room;
    } else if (reusable_job) {
        // A reusable job asks again whenever long-polling is on, even without in-flight room.
        // Otherwise it asks only once the job expires or its refresh time comes.
        send = lane.long_poll_wait_ms() != 0 || now >= lane.expiry() || now >= lane.refresh_at();
    } else {
        send = room && (now >= lane.expiry() || lane.is_consumed_template(*lane.job()));
    }
    if (!send) return std::nullopt;

    PollRequest request;
    if (lane.reusable_endpoint()) {
        request.wait_ms = lane.long_poll_wait_ms();
        if (request.wait_ms != 0 && lane.job()) {
            request.current_template_id = *lane.job();
            // E.g. with expiry 3 s away and a 10000 ms wait, answer_by is 2.5 s away, so wait_ms
            // becomes 2500. An answer_by already passed gives 0.
            const auto answer_by = lane.expiry() - LONG_POLL_EXPIRY_MARGIN;
            const auto until =
                answer_by > now
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(answer_by - now).count()
                    : 0;
            request.wait_ms =
                std::min<std::uint64_t>(request.wait_ms, static_cast<std::uint64_t>(until));
        }
    }
    return request;
}

bool lane_ready(const LanePoolState& lane, bool reusable_job, PoolClock::time_point now) {
    if (!lane.job()) return false;
    if (lane.expiry() <= now || lane.expiry() - now < MIN_JOB_TIME_LEFT) return false;
    if (!reusable_job &&
        (lane.is_consumed_template(*lane.job()) || lane.in_flight() >= lane.in_flight_limit()))
        return false;
    return true;
}

} // namespace zelk
