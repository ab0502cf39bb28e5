#pragma once
// The scheduler loop of pool mining (run_scheduler, called by MiningRun::mine),
// on the main thread:
// keep both lanes supplied with templates, wait until the lane due under the
// fee schedule has a usable job (the other lane is never mined instead), then
// run one round: one nonce batch per GPU within the phase remainder, every
// result collected under one deadline and accounted, batch sizes adapted, and
// the best candidates checked on the CPU and handed to the lane's submission
// workers. A stop asked for from outside (a signal, a test) becomes the stop
// of every thread of the run here, between rounds.
//
// While the due lane is not ready the loop waits on its event channel and the
// stop together: a pool event or a stop wakes it at once, and so does the next
// moment at which time alone changes what it does (a job expiring, a request
// back-off ending, a report, a probe or the wall-clock limit falling due).

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <thread>

#include "devfee/coordinator/run_books.hpp"
#include "devfee/coordinator/run_config.hpp"
#include "devfee/coordinator/run_monitor.hpp"
#include "devfee/gpu/gpu_worker.hpp"
#include "devfee/pool/lane_pool_threads.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/support/channel.hpp"
#include "devfee/support/run_stops.hpp"
#include "error.hpp"

namespace zelk {

// One selected GPU's worker, in slot order (the slot is the position of the
// GPU in the selected device list).
struct GpuWorkerHandle {
    std::uint32_t ordinal = 0;        // CUDA ordinal
    Sender<GpuJob> jobs;              // unbounded
    Receiver<GpuBatchResult> results; // unbounded
    std::jthread thread;
};

// What the scheduler is given by its run: the books it keeps, and the ends of
// the run's threads and stops it works with. It owns none of them.
struct SchedulerRig {
    // The run's configuration: the scheduler changes its live values on a
    // reload (config_reload.hpp), between rounds.
    RunConfig& config;
    RunBooks& books;
    std::span<GpuWorkerHandle> workers;
    Receiver<PoolEvent>& events;
    // The threads of pool `pool` of a lane (0: its first), or null when it has none.
    std::function<LanePoolThreads*(Lane, std::size_t)> pool_threads;
    // Hands the monitoring API a snapshot in a state (at once with `force`).
    std::function<Result<void>(RunState, bool force)> publish;
    RunStops outside;      // asked for from outside (signals, tests)
    std::stop_source stop; // every thread's; the scheduler requests it
    // Requests to re-read the configuration (RunCells), or null.
    const ReloadRequests* reloads = nullptr;
    // Replaces the operator pools with those of a reloaded configuration.
    std::function<Result<void>(const RunConfig&)> replace_operator_pools;
};

// The loop: until the run's stop or the wall-clock limit (success) or an error.
Result<void> run_scheduler(SchedulerRig rig);

// The longest the idle loop waits without looking at the clock, so that the
// monitoring API's snapshot stays as fresh as its own interval.
inline constexpr std::chrono::milliseconds IDLE_WAIT_LIMIT{250};

} // namespace zelk
