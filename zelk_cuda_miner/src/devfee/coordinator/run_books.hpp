#pragma once
// The books of a pool mining run: everything that only the scheduler thread
// touches. Set-up fills them, the scheduler loop keeps them, shutdown reads
// them for the final report; all three run on the same (main) thread, so
// nothing here is synchronised. What other threads read lives in RunCells
// (devfee/pool/run_cells.hpp), whose header says who writes and reads it.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_log.hpp"
#include "devfee/coordinator/fee_ledger.hpp"
#include "devfee/coordinator/gpu_health.hpp"
#include "devfee/coordinator/lane_wait_notice.hpp"
#include "devfee/coordinator/nonce_space.hpp"
#include "devfee/coordinator/statistics.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/pool/pool_events.hpp"
#include "devfee/support/lane.hpp"

namespace zelk {

struct RunBooks {
    FeeLedger ledger;
    std::vector<CudaDeviceInfo> devices;         // per slot
    std::vector<GpuStatsEntry> stats;            // per slot
    std::vector<GpuHealth> health;               // per slot: heat and quarantine
    std::array<LanePoolState, LANE_COUNT> lanes; // operator, developer
    PoolEventView view;                          // what the pool event handling remembers
    std::optional<NonceAllocator> allocator;
    PoolClock::time_point run_start{};
    // Per lane: the pool in use as host and port (never a token or a URL's
    // query), as the monitoring API and the wait notices name it.
    std::array<std::string, LANE_COUNT> pool_hosts;
    // The GPUs' wait for the due lane: its warnings and what the API shows of it.
    LaneWaitNotice wait_notice;

    LanePoolState& lane(Lane l) { return lanes[lane_index(l)]; }
    const LanePoolState& lane(Lane l) const { return lanes[lane_index(l)]; }
    // The lane's pool that its requests and shares go to (0: its first); only
    // the operator lane has others, and its failover holds which.
    std::size_t active_pool(Lane l) const {
        return l == Lane::Operator ? view.operator_pools.active() : 0;
    }

    // The operator pool mined for, as the statistics show it: empty without
    // backup pools.
    std::string_view active_operator_pool() const;

    // What a statistics report of the books is made from: the periodic one
    // against `previous`, or the final one (`previous` null).
    ReportContext report_context(std::chrono::nanoseconds uptime, const Console& console,
                                 const StatsSnapshot* previous) const;
};

} // namespace zelk
