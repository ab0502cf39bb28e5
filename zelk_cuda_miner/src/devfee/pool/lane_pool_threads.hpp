#pragma once
// The pool threads of one lane, started together: one template poller and K
// share submission workers, each with its own HTTP client, and the scheduler's
// ends of their channels.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "devfee/pool/failover/active_pool.hpp"
#include "devfee/pool/lane_endpoint.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/support/channel.hpp"
#include "devfee/support/lane.hpp"
#include "error.hpp"

namespace zelk {

// The most submission workers a lane gets (K = min(GPUs, 32)).
inline constexpr std::size_t MAX_SUBMISSION_WORKERS = 32;

// What ends the work of a lane's pool threads: `stop`, the run's stop, abandons
// a template request at once; `abandon_submissions`, a stop insisted on,
// also gives up the shares still queued or in flight (until then they are
// sent within their deadlines).
struct PoolThreadStops {
    std::stop_token stop;
    std::stop_token abandon_submissions;
};

// Which of its lane's pools a set of pool threads serves: the index, copied
// into every event of its poller, and the lane's active pool, the failover's
// retry gate (null for a lane with one pool). See TemplatePoller.
struct PoolSlot {
    std::size_t pool = 0;
    std::shared_ptr<const ActivePool> active_pool;
};

class LanePoolThreads {
public:
    LanePoolThreads() = default;
    LanePoolThreads(LanePoolThreads&&) noexcept = default;
    LanePoolThreads& operator=(LanePoolThreads&& other) noexcept;
    ~LanePoolThreads() { join(); }

    Lane lane = Lane::Operator;
    Sender<PollRequest> poll_requests;                // the poller's command channel (capacity 1)
    std::vector<Sender<SubmitRequest>> submit_queues; // one per worker (capacity 1 each)

    // Closes the command and request channels, which ends the threads' waits.
    void close();
    // Closes the channels and joins every thread. Request the run's stop
    // first: a held template request is then abandoned, while the shares
    // already queued are still submitted, each within its deadline.
    void join();

private:
    friend Result<LanePoolThreads>
    start_lane_pool_threads(Lane, const LaneEndpoint&, std::size_t, const Sender<PoolEvent>&,
                            PoolThreadStops, std::shared_ptr<const std::atomic<std::uint64_t>>,
                            PoolSlot);
    std::vector<std::jthread> threads_;
};

// Builds every HTTP client first (so a failure, "build HTTP client ...",
// starts no thread), then starts the poller "brackwyn-<lane>-template" and
// `submitters` workers "brackwyn-<lane>-submit<i>", observing `stops`.
// `lane_generation` is the lane's shared job-generation cell (one per lane,
// whichever of its pools the threads serve); `slot` says which pool. A thread the
// system refuses fails with "spawn <lane> template poller" or "spawn <lane>
// submission worker" over the system's error; the threads already started are
// then stopped and joined.
Result<LanePoolThreads>
start_lane_pool_threads(Lane lane, const LaneEndpoint& endpoint, std::size_t submitters,
                        const Sender<PoolEvent>& events, PoolThreadStops stops,
                        std::shared_ptr<const std::atomic<std::uint64_t>> lane_generation,
                        PoolSlot slot = {});

} // namespace zelk
