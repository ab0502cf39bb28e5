#pragma once
// What the monitoring API shows of a mining run: a copy of the run's numbers at
// one moment, made of plain values only. The run builds one on its scheduler
// thread and publishes it (snapshot_cell); the API server reads published
// snapshots and nothing else, so it shares no lock and no mutable state with
// the scheduler.
//
// Nonce counts stay 128-bit here. What they become on the wire is the
// writers' business: an exact decimal text beside a number in JSON, a float
// in the metrics.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devfee/monitor/process_stats.hpp"
#include "devfee/support/lane.hpp"
#include "u128.hpp"

namespace zelk {

enum class RunState : std::uint8_t {
    Starting = 0,          // set-up: devices, workers, lanes
    Mining = 1,            // the GPUs search the due lane's job
    WaitingForDueLane = 2, // the due lane has no usable job; the GPUs wait
    Stopping = 3,          // shutdown requested or limit reached
    // No GPU can take a batch and heat protection holds at least one (too hot,
    // or its temperature unreadable): the run waits for it, it does not end.
    Paused = 4,
};
inline constexpr std::size_t RUN_STATE_COUNT = 5;

// "starting", "mining", "waiting", "stopping" or "paused".
std::string_view run_state_name(RunState state);

// Why the due lane has no usable work while the GPUs wait for it.
enum class WaitReason : std::uint8_t {
    NoWork = 0,       // no request failed: the pool has sent no (usable) template yet
    Unreachable = 1,  // no answer: connection, TLS or timeout
    PoolError = 2,    // the pool answers with an error status, an RPC error or a bad body
    Preparing = 3,    // the pool says its work is being prepared
    UnusableWork = 4, // the pool's templates are stale, consumed or expiring
};
inline constexpr std::size_t WAIT_REASON_COUNT = 5;

// "no_work", "unreachable", "pool_error", "preparing" or "unusable_work".
std::string_view wait_reason_name(WaitReason reason);

struct SnapshotGpu {
    std::uint32_t ordinal = 0; // CUDA ordinal
    std::string name;
    std::optional<std::string> bus_id;      // PCI bus identifier
    double hashrate_hs = 0.0;               // completed nonces per second over the last window
    double average_hashrate_hs = 0.0;       // since the run started
    double kernel_efficiency_percent = 0.0; // wall rate over kernel rate, last window
    u128 completed = 0;                     // nonces completed since the start
    double kernel_seconds = 0.0;            // time spent in the kernel since the start
    std::uint64_t batch_size = 0;           // nonces per job for the due lane
    std::optional<std::uint32_t> temperature_celsius;
    std::optional<double> power_watts;
    // Share verdicts of the shares this GPU found, in SNAPSHOT_SHARE_RESULTS order.
    std::array<std::uint64_t, 5> shares{};
    std::uint64_t candidates = 0;           // qualifying nonces it reported
    std::uint64_t candidates_submitted = 0; // of those, submitted to a pool

    // Expected vs observed candidates, per lane (lane_index): what the
    // completed nonces should have given at their jobs' targets, and what the
    // GPU reported.
    std::array<double, LANE_COUNT> candidates_expected{};
    std::array<std::uint64_t, LANE_COUNT> candidates_observed{};
    // GPU protection: "mining", "paused" (heat), "quarantined" or "hung"; how
    // often heat paused it and how often it was quarantined, and why last.
    std::string state = "mining";
    // Why heat protection holds it: "heat", "temperature_unreadable", or
    // empty while it does not.
    std::string pause_reason;
    std::uint64_t heat_pauses = 0;
    std::uint64_t quarantines = 0;
    std::string quarantine_reason; // empty: never quarantined
};

// The names of SnapshotGpu::state, in the order the metrics list them.
inline constexpr std::array<std::string_view, 4> SNAPSHOT_GPU_STATES = {"mining", "paused",
                                                                        "quarantined", "hung"};

// The verdict names of SnapshotGpu::shares, in order.
inline constexpr std::array<std::string_view, 5> SNAPSHOT_SHARE_RESULTS = {
    "accepted", "stale", "rejected", "duplicate", "timeout"};

struct SnapshotJob {
    std::string id; // the pool's template id
    double age_seconds = 0.0;
    std::string kind; // job_kind_name: "SingleUseCapability" or "ReusableShareJob"
};

struct SnapshotLaneError {
    std::string kind;            // pool_error_kind_name: "Preparing", "Stale", ...
    double uptime_seconds = 0.0; // when it happened, as run uptime
};

// One of a lane's pools.
struct SnapshotPool {
    std::string pool;       // host and port only, as SnapshotLane::pool
    bool primary = true;    // the lane's first pool, else a backup
    bool active = false;    // the pool the lane mines for now
    std::optional<bool> up; // its last template request answered; absent: none yet
};

// Failed requests of one operation ("template" or "submit") and kind
// (pool_error_kind_name, or "Timeout" for a submission without answer).
struct SnapshotErrorCount {
    std::string operation;
    std::string kind;
    std::uint64_t count = 0;
};

// A histogram in the exposition's terms: counts per upper bound (not
// cumulative; the last, beyond the bounds, is +Inf), their sum and count.
struct SnapshotHistogram {
    std::vector<double> bounds;
    std::vector<std::uint64_t> buckets; // bounds.size() + 1 entries
    double sum = 0.0;
    std::uint64_t count = 0;
};

struct SnapshotLane {
    // Host and port of the pool only (api_pool_host): never the token, nor a
    // URL's user information, path or query.
    std::string pool;
    std::string worker;  // the worker label, never the token
    bool active = false; // the GPUs mine this lane's job now
    std::optional<SnapshotJob> job;
    std::uint64_t accepted = 0;
    std::uint64_t stale = 0;
    std::uint64_t rejected = 0;
    std::uint64_t duplicate = 0;
    std::uint64_t timeout = 0;
    std::uint64_t pending = 0; // submitted and not answered yet
    std::optional<SnapshotLaneError> last_error;
    std::vector<SnapshotPool> pools; // the primary first
    std::vector<SnapshotErrorCount> errors;
    SnapshotHistogram submit_rtt_seconds;
    std::optional<double> last_accepted_unix_seconds; // when the pool last accepted a share
    std::uint64_t failovers_to_backup = 0;
    std::uint64_t failovers_to_primary = 0;

    // While the GPUs wait for this lane (it is due and has no usable work):
    // why, and for how long.
    std::optional<WaitReason> waiting_reason;
    double waiting_seconds = 0.0;
};

struct SnapshotTotals {
    double hashrate_hs = 0.0;
    double average_hashrate_hs = 0.0;
    double kernel_efficiency_percent = 0.0;
    u128 completed = 0; // operator + developer completed nonces
};

struct RunSnapshot {
    std::string version;      // "0.2.5"
    std::string build;        // "host" or "cuda"
    std::string commit;       // the source's commit, "unknown" outside a git checkout
    std::string rig;          // --rig-name, else the host name
    std::string cuda_runtime; // "12.4", or "none" when there is no CUDA runtime
    std::string cuda_driver;  // the driver's CUDA version, or "none"
    std::optional<ProcessStats> process;
    // Random for each run: a new value means the miner started again (the
    // uptime alone cannot tell a restart from a clock going back).
    std::string run_id;
    double uptime_seconds = 0.0;
    RunState state = RunState::Starting;
    // The fee split so far (the fee ledger).
    Lane due_lane = Lane::Developer;
    u128 operator_completed = 0;
    u128 developer_completed = 0;
    u128 phase_remainder = 0;                   // nonces left in the due lane's phase
    std::vector<SnapshotGpu> gpus;              // in slot order
    std::array<SnapshotLane, LANE_COUNT> lanes; // indexed by lane_index
    SnapshotTotals totals;
};

} // namespace zelk
