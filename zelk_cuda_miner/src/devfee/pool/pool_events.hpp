#pragma once
// The scheduler's handling of what the pool threads report: templates become
// the lanes' jobs, poll errors become pool notices, submission results become
// share counters and share lines, and jobs whose time is up expire. Every
// console line about the pool ("POOL", "JOB", "SHARE", the one "connected"
// line and the pool "DEBUG" lines) is written here, on the scheduler thread.
//
// Per iteration the scheduler calls
//   process_pool_events(events, operator_lane, developer_lane, view, console);
//   tick_lanes(operator_lane, developer_lane, PoolClock::now(), console);
// and once more process_pool_events during shutdown.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/console_log.hpp"
#include "devfee/pool/failover/operator_failover.hpp"
#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/pool/pool_metrics.hpp"
#include "devfee/pool/share_line_limiter.hpp"
#include "devfee/support/channel.hpp"
#include "devfee/support/lane.hpp"
#include "error.hpp"

namespace zelk {

// What the event handling remembers across events beyond the lane states. One
// per run.
struct PoolEventView {
    std::array<ShareLineWindow, LANE_COUNT> share_lines; // indexed by lane_index
    bool connected_reported = false; // the operator "connected" line was written
    bool show_gpu = false;           // short share lines name the GPU
    OperatorPools operator_pools;    // with several: the failover between them
    PoolMetrics metrics;             // what the monitoring API counts of the events
};

// The view as run set-up creates it: both windows starting at `now`, nothing
// reported yet, GPUs named in short lines unless exactly one is selected.
PoolEventView make_pool_event_view(std::size_t selected_gpus, PoolClock::time_point now);

// Handles every event already queued, in arrival order, without waiting; stops
// when the channel is empty or closed. Returns the first fatal error at once,
// leaving the remaining events queued:
//   "{lane} pool authentication failed while fetching a template: {text}"
//   "{lane} pool authentication failed during submit: {text}"
//   "CUDA job generation counter exhausted"
//   "submission result arrived without a pending submission"
Result<void> process_pool_events(Receiver<PoolEvent>& events, LanePoolState& operator_lane,
                                 LanePoolState& developer_lane, PoolEventView& view,
                                 const Console& console);

// With several operator pools, the operator failover (failover/
// operator_failover.hpp) decides first whether a template or a poll error is
// the lane's, and moves the lane between its pools.
//
// One event, handled as process_pool_events does, with `now` as the current
// monotonic time (process_pool_events reads the clock for each event).
Result<void> handle_pool_event(const PoolEvent& event, LanePoolState& operator_lane,
                               LanePoolState& developer_lane, PoolEventView& view,
                               const Console& console, PoolClock::time_point now);

// Expires jobs: for the operator lane, then the developer lane, a job whose
// expiry is at or before `now` is announced and retired.
void tick_lanes(LanePoolState& operator_lane, LanePoolState& developer_lane,
                PoolClock::time_point now, const Console& console);

} // namespace zelk
