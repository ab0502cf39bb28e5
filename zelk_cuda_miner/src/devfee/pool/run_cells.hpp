#pragma once
// The values of a pool mining run that threads other than the scheduler's read
// while the run goes on, each held once, here. The run creates one RunCells at
// set-up; the pool threads get pointers into it (aliasing the same shared
// object, so a cell outlives no thread that reads it). Everything else of the
// run is either the scheduler thread's alone (RunBooks) or travels through a
// channel. No other object keeps a copy of these values: the scheduler thread
// reads them back from here too, through the one type that writes each.
//
//   value                 written by               read by                  synchronised by
//   --------------------  -----------------------  -----------------------  ---------------
//   job_generation[lane]  scheduler, only through  the scheduler (through   atomic
//                         LanePoolState (installs  LanePoolState); the
//                         a job: its generation;   lane's submission
//                         retires one: 0)          workers (a share of
//                                                  another generation is
//                                                  cancelled, not sent)
//   operator_active_pool  scheduler, only through  the scheduler (through   atomic value;
//                         the failover rules       OperatorPools: where     a move also
//                         (PoolFailover, on a      requests and shares go,  notifies the
//                         move; 0 at set-up)       the statistics and API); pollers waiting
//                                                  every operator pool's    at the retry
//                                                  poller (retries only     gate (its mutex
//                                                  while its pool is        and condition)
//                                                  active)
//   reload_requests       the signal waiter (one       the scheduler, at the    atomic counter
//                         per SIGHUP; made by          start of a round: one
//                         program entry before that    reload for every count
//                         thread starts, handed to     it has not handled yet
//                         the run through its          (config_reload.hpp)
//                         configuration)
//
// Also shared, and not here because they are not values of the books: the
// stop sources (RunStops, MiningRun's own stop; std::stop_source is
// thread-safe), the channels (their own mutex), and the monitoring API's
// snapshot (published by the scheduler into the SnapshotCell, read by the
// server under that cell's mutex).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devfee/pool/failover/active_pool.hpp"
#include "devfee/support/lane.hpp"
#include "devfee/support/reload_requests.hpp"

namespace zelk {

struct RunCells {
    // The lane's active job generation, 0 while the lane has no job.
    std::array<std::atomic<std::uint64_t>, LANE_COUNT> job_generation{};
    // The operator pool the lane mines for (0: the primary), and the pollers'
    // retry gate.
    ActivePool operator_active_pool;
    // Requests to re-read the configuration file; never null.
    std::shared_ptr<ReloadRequests> reload_requests = std::make_shared<ReloadRequests>();
};

// Pointers into one RunCells for the threads that read it.
inline std::shared_ptr<std::atomic<std::uint64_t>>
job_generation_cell(const std::shared_ptr<RunCells>& cells, Lane lane) {
    return {cells, &cells->job_generation[lane_index(lane)]};
}
inline std::shared_ptr<ActivePool>
operator_active_pool_cell(const std::shared_ptr<RunCells>& cells) {
    return {cells, &cells->operator_active_pool};
}

} // namespace zelk
