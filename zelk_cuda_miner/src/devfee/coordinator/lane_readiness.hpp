#pragma once
// When the scheduler asks a lane's poller for a template, what it asks for,
// and whether the due lane's job can be mined now. Fail-closed: a due lane
// that is not ready keeps the GPUs idle; the other lane is never mined instead.

#include <chrono>
#include <optional>

#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/pool/pool_event.hpp"

namespace zelk {

// A long-poll asks the pool to answer this long before the job expires.
inline constexpr std::chrono::milliseconds LONG_POLL_EXPIRY_MARGIN{500};

// The request to send to the lane's poller now, if any. `due` tells whether the
// lane is the due lane; `reusable_job` whether its active job (if any) is a
// reusable-share job.
std::optional<PollRequest> template_request(const LanePoolState& lane, bool due, bool reusable_job,
                                            PoolClock::time_point now);

// True when the lane has a job that a round may mine now: at least 100 ms left
// before its expiry, and for a single-use job a template not yet mined for a
// share and room for one more submission.
bool lane_ready(const LanePoolState& lane, bool reusable_job, PoolClock::time_point now);

} // namespace zelk
