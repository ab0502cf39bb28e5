#pragma once
// Direct access to a mining run's parts, for tests that play a thread that
// went away, put a run's books in a given state or run one set-up step alone.

#include "devfee/coordinator/mining_run.hpp"
#include "lane_test_peer.hpp"

namespace zelk {

struct MiningRunTestPeer {
    static std::vector<GpuWorkerHandle>& workers(MiningRun& run) { return run.workers_; }
    // The lane's first pool's threads (the operator primary), or null.
    static LanePoolThreads* pool_threads(MiningRun& run, Lane lane) {
        return run.pool_threads(lane, lane == Lane::Operator ? run.operator_first_ : 0);
    }
    // The lane's pool threads gone, as after a thread ended unexpectedly.
    static void drop_pool_threads(MiningRun& run, Lane lane) {
        if (lane == Lane::Operator)
            run.operator_threads_.clear();
        else
            run.developer_threads_.reset();
    }
    static FeeLedger& ledger(MiningRun& run) { return run.books_.ledger; }
    static LanePoolState::Fields& lane(MiningRun& run, Lane lane) {
        return lane_fields(run.books_.lane(lane));
    }
    static Result<void> run_preflight(MiningRun& run) { return run.run_preflight(); }
};

} // namespace zelk
