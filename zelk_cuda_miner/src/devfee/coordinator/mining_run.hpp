#pragma once
// One pool mining run: it owns everything the run works with (the GPU
// workers, the pool threads of both lanes and their event channel, the nonce
// allocator, the fee ledger, the lane states and the statistics) and the one
// stop source that every thread of the run observes. Its state changes only
// through its own member functions and the scheduler loop (scheduler.cpp), to
// which mine() hands the books (RunBooks: the scheduler thread's alone) and the
// ends of the run's threads. Values other threads read live once, in RunCells.
// Whatever way a run ends, its destructor stops and joins every thread it
// started.
//
//   MiningRun run(make_run_config(cli, policy, color, level), stops);
//   Result<void> outcome = run.run(); // set-up, scheduler loop, shutdown

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "devfee/coordinator/fee_ledger.hpp"
#include "devfee/coordinator/nonce_space.hpp"
#include "devfee/coordinator/run_books.hpp"
#include "devfee/coordinator/run_config.hpp"
#include "devfee/coordinator/run_monitor.hpp"
#include "devfee/coordinator/scheduler.hpp"
#include "devfee/coordinator/statistics.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "devfee/gpu/gpu_worker.hpp"
#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/pool/lane_pool_threads.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/pool/pool_events.hpp"
#include "devfee/pool/run_cells.hpp"
#include "devfee/support/channel.hpp"
#include "devfee/support/lane.hpp"
#include "devfee/support/run_stops.hpp"
#include "error.hpp"

namespace zelk {

// K: the submission workers of each lane.
std::size_t submission_worker_count(std::size_t selected_gpus);

class MiningRun {
public:
    // `stops`: the run's stop and insisted stop (see RunStops); whoever else
    // holds the same sources (the signal waiter, a test) stops the run with them.
    explicit MiningRun(RunConfig config, RunStops stops = {});
    MiningRun(const MiningRun&) = delete;
    MiningRun& operator=(const MiningRun&) = delete;
    // Stops and joins whatever is still running.
    ~MiningRun();

    // Set-up, the scheduler loop, shutdown. A failed set-up stops what it
    // started and prints no statistics.
    Result<void> run();

    // Set-up, in order: devices, operator token, GPU workers (one at a time,
    // each checked by its start-up report), the impossible-target preflight,
    // device facts, banner and start-up lines, pool threads, allocator,
    // ledger, lane states and event view.
    Result<void> set_up();
    // The scheduler loop: until the run's stop or the wall-clock limit
    // (success) or an error.
    Result<void> mine();
    // Shutdown after the loop: GPU workers stopped and joined, pool threads
    // stopped and joined, remaining pool events handled, the final report.
    // Returns the first error: the loop's, then the events', the report's.
    Result<void> shut_down(Result<void> loop_outcome);

    // Asks the run to stop, as the first SIGINT/SIGTERM does: the scheduler
    // wakes, finishes the round under way (if any) and stops every thread.
    void request_stop() { stops_.stop.request_stop(); }

    const RunConfig& config() const { return config_; }
    // Whether a hung GPU's worker was left behind at shutdown.
    bool abandoned_gpu_workers() const { return abandoned_workers_; }
    const FeeLedger& ledger() const { return books_.ledger; }
    const LanePoolState& lane(Lane l) const { return books_.lane(l); }
    std::span<const GpuStatsEntry> stats() const { return books_.stats; }
    PoolClock::time_point run_start() const { return books_.run_start; }
    // The operator pool mined for, as the statistics show it: empty without
    // backup pools.
    std::string_view active_operator_pool() const { return books_.active_operator_pool(); }

private:
    friend struct MiningRunTestPeer;

    // The run stops on its own (the wall-clock limit, an error, shutdown):
    // every thread's stop, and the outside stop too, so that a signal from
    // now on insists.
    void stop_all() {
        stops_.stop.request_stop();
        stop_.request_stop();
    }
    // The threads of pool `pool` of a lane (the developer lane's: 0; the
    // operator lane's: its pool numbers, see OperatorPools), or null when it
    // has none.
    LanePoolThreads* pool_threads(Lane l, std::size_t pool);
    // Hands the monitoring API a snapshot in `state` (when it runs and one is due).
    Result<void> publish(RunState state, bool force = false);
    Result<void> start_gpu_workers(const std::vector<std::int32_t>& ordinals);
    // Each GPU's heat limit, and its first temperature reading where it has one.
    Result<void> set_up_gpu_health(std::span<const std::uint32_t> ordinals);
    Result<void> run_preflight();
    Result<void> start_pool_threads(const std::array<LaneEndpoint, LANE_COUNT>& endpoints,
                                    const std::vector<LaneEndpoint>& operator_backups,
                                    std::size_t submitters);
    void stop_gpu_workers();
    void stop_pool_threads();
    // A configuration reload's new operator pools (`next`'s rpc, backups,
    // tokens, coinbases, TLS and proxy settings): their threads started, the
    // old ones closed, the lane moved to the new primary (its job retired,
    // as by a failover move), the API's pool names replaced. On failure (a
    // key file that cannot be read, a thread that cannot start) nothing
    // changes.
    Result<void> replace_operator_pools(const RunConfig& next);

    RunConfig config_;
    // The stops asked for from outside (signals, tests): the scheduler turns
    // `stop` into `stop_` between rounds, so that no GPU worker ever sees a
    // stop in the middle of one; `insist` reaches the submission workers
    // directly and gives up the shares still queued.
    RunStops stops_;
    // The stop every thread of the run observes: requested by the scheduler
    // (a stop asked for, the wall-clock limit), a failed set-up and shutdown.
    std::stop_source stop_;
    std::vector<GpuWorkerHandle> workers_;
    bool abandoned_workers_ = false; // a hung GPU's worker was detached at shutdown
    Receiver<PoolEvent> events_;
    // The operator pools' threads, the primary first (pool number
    // operator_first_), then the backups in order; the developer lane's.
    std::vector<LanePoolThreads> operator_threads_;
    std::size_t operator_first_ = 0;
    std::optional<LanePoolThreads> developer_threads_;
    // Operator pool threads a configuration reload replaced: closed at once,
    // they finish what they have under way (their shares, for their own
    // pool's templates) and are joined at shutdown.
    std::vector<LanePoolThreads> replaced_threads_;
    // The pool threads' event channel: kept for the threads a reload starts.
    std::optional<Sender<PoolEvent>> events_tx_;
    // What the pool threads read of the books (see its header's table).
    std::shared_ptr<RunCells> cells_ = std::make_shared<RunCells>();
    RunBooks books_;
    // The monitoring API, when asked for, and what it shows of each lane.
    std::optional<RunMonitor> monitor_;
    std::vector<std::string> operator_api_hosts_; // with backups: every operator pool's, in order
    std::array<std::string, LANE_COUNT> worker_labels_;
};

} // namespace zelk
