#pragma once
// The mining run as the monitoring API shows it: the run's numbers copied into
// a RunSnapshot on the scheduler thread, at most every 250 ms, and published
// to the API server, which reads nothing else. Owned by the run when
// --api-bind is given; the server stops with it.

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "console/console_log.hpp"
#include "devfee/coordinator/fee_ledger.hpp"
#include "devfee/coordinator/gpu_health.hpp"
#include "devfee/coordinator/lane_wait_notice.hpp"
#include "devfee/coordinator/statistics.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "devfee/monitor/api_server.hpp"
#include "devfee/monitor/run_snapshot.hpp"
#include "devfee/monitor/snapshot_cell.hpp"
#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/pool/pool_metrics.hpp"
#include "error.hpp"

namespace zelk {

// How often the run publishes a snapshot at most.
inline constexpr std::chrono::milliseconds SNAPSHOT_INTERVAL{250};
// The window of the "last window" hashrates the API shows.
inline constexpr std::chrono::seconds API_RATE_WINDOW{10};
// How often the GPUs' sensors are read for the API.
inline constexpr std::chrono::seconds SENSOR_INTERVAL{5};

// What a snapshot is made from: the run's books, read-only.
struct RunView {
    const FeeLedger& ledger;
    std::span<const GpuStatsEntry> stats;
    std::span<const CudaDeviceInfo> devices;
    const std::array<LanePoolState, LANE_COUNT>& lanes;
    // Per lane: the pool's host (never a token or a URL's query) and the worker label.
    const std::array<std::string, LANE_COUNT>& pool_hosts;
    const std::array<std::string, LANE_COUNT>& workers;
    PoolClock::time_point run_start;
    // What the pool event handling counted.
    const PoolMetrics& pool_metrics;
    // The host of every operator pool, the primary first (one without backups).
    std::span<const std::string> operator_pools;
    // Which of them the operator lane mines for.
    std::size_t operator_active_pool = 0;
    // The GPUs' wait for the due lane, when the run keeps one.
    const LaneWaitNotice* waits = nullptr;
    // Per slot: heat protection and quarantine (empty: every GPU mining).
    std::span<const GpuHealth> health = {};
};

// What stays the same for the whole run: the rig's name, the build and the
// CUDA versions.
struct RunIdentity {
    std::string rig;
    std::string commit;
    std::string cuda_runtime = "none";
    std::string cuda_driver = "none";
};

class RunMonitor {
public:
    // Starts the API server; should it stop accepting connections on its
    // own, an ERROR line on `console` says so.
    static Result<RunMonitor> start(const ApiServerConfig& config, Console console);

    const ApiServer& server() const { return *server_; }

    // Shown from the next snapshot on.
    void set_identity(RunIdentity identity) { identity_ = std::move(identity); }

    // Publishes a snapshot of `view` in `state` when SNAPSHOT_INTERVAL has
    // passed since the last one, or at once with `force`. A counter that moved
    // backwards is an error, as in the statistics.
    Result<void> publish(const RunView& view, RunState state, PoolClock::time_point now,
                         bool force = false);

    // The snapshot for `view` at `now` (also what publish sends).
    Result<RunSnapshot> snapshot(const RunView& view, RunState state, PoolClock::time_point now);

private:
    RunMonitor(std::shared_ptr<SnapshotCell> cell, std::unique_ptr<ApiServer> server);

    std::shared_ptr<SnapshotCell> cell_;
    std::unique_ptr<ApiServer> server_;
    std::optional<PoolClock::time_point> published_at_;
    std::deque<StatsSnapshot> window_; // the counters over the last API_RATE_WINDOW
    std::vector<GpuReportDevice> sensors_;
    std::optional<PoolClock::time_point> sensors_read_at_;
    RunIdentity identity_;
    std::string run_id_; // tells this run from an earlier one of the same rig
};

} // namespace zelk
