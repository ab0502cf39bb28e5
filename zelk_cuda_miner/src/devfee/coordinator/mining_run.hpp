#pragma once
// Everything pool mining runs on, as run set-up builds it and the scheduler
// loop uses it: the GPU workers' handles, the pool threads of both lanes and
// their event channel, the nonce allocator, the fee ledger, the lane states
// and the statistics. Owned by the main thread; nothing here is locked.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "console/console_log.hpp"
#include "devfee/coordinator/fee_ledger.hpp"
#include "devfee/coordinator/nonce_space.hpp"
#include "devfee/coordinator/statistics.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "devfee/gpu/gpu_worker.hpp"
#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/pool/lane_pool_threads.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/pool/pool_events.hpp"
#include "devfee/support/channel.hpp"
#include "devfee/support/lane.hpp"

namespace zelk {

// One selected GPU's worker, in slot order (the slot is the position of the
// GPU in the selected device list).
struct GpuWorkerHandle {
    std::uint32_t ordinal = 0;        // CUDA ordinal
    Sender<GpuJob> jobs;              // unbounded
    Receiver<GpuBatchResult> results; // unbounded
    std::thread thread;
};

// The options the scheduler loop reads.
struct SchedulerSettings {
    std::uint32_t nonces_per_thread = 2; // --cuda-nonces-per-thread (0 is taken as 1)
    std::uint64_t max_seconds = 0;       // 0: no wall-clock limit
    std::uint64_t hashrate_every = 10;   // 0: only the final report
    bool color = false;
    LogLevel level = LogLevel::Normal;
};

// One batch of a round, as it is sent to a GPU (for observers).
struct RoundBatch {
    Lane lane = Lane::Operator;
    std::size_t slot = 0;
    NonceBatch batch;
    std::uint64_t generation = 0;
};

struct MiningRun {
    SchedulerSettings settings;
    std::vector<GpuWorkerHandle> workers;
    std::vector<CudaDeviceInfo> devices; // per slot
    std::vector<GpuStatsEntry> stats;    // per slot

    Receiver<PoolEvent> events;
    std::shared_ptr<std::atomic<bool>> pool_stop = std::make_shared<std::atomic<bool>>(false);
    // Per lane (lane_index); absent when the lane has no pool threads.
    std::array<std::optional<LanePoolThreads>, LANE_COUNT> pool_threads;

    std::optional<NonceAllocator> allocator;
    FeeLedger ledger;
    std::array<LanePoolState, LANE_COUNT> lanes; // operator, developer
    PoolEventView view;
    PoolClock::time_point run_start{};

    // Called for every batch of a round right before it is sent; empty in
    // normal runs. Tests watch the nonce space with it.
    std::function<void(const RoundBatch&)> on_batch;

    LanePoolState& lane(Lane l) { return lanes[lane_index(l)]; }
};

} // namespace zelk
