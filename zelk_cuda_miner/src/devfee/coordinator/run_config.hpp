#pragma once
// Everything a mining run is built from: the options it reads, made from the
// parsed command line once, and the few things tests may change (the
// developer pool, the fee quantum, the round deadline, the first batch size,
// an observer of the batches sent and the way pool threads are started).
// Program entry keeps the defaults of the latter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "console/cli.hpp"
#include "console/console_log.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/coordinator/gpu_health.hpp"
#include "devfee/coordinator/nonce_space.hpp"
#include "devfee/coordinator/statistics.hpp"
#include "devfee/monitor/api_server.hpp"
#include "devfee/pool/failover/failover_rules.hpp"
#include "devfee/pool/lane_endpoint.hpp"
#include "devfee/pool/lane_pool_threads.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/support/channel.hpp"
#include "devfee/support/lane.hpp"
#include "devfee/support/reload_requests.hpp"
#include "error.hpp"

namespace zelk {

// How long a round waits for all of its GPU results.
inline constexpr std::chrono::seconds ROUND_RESULT_DEADLINE{5};

// One batch of a round, as it is sent to a GPU (for observers).
struct RoundBatch {
    Lane lane = Lane::Operator;
    std::size_t slot = 0;
    NonceBatch batch;
    std::uint64_t generation = 0;
    std::uint32_t nonces_per_thread = 0; // the GPU's own
};

// Starts the pool threads of one pool of a lane: its endpoint, K submission
// workers, the event channel's sender, the run's stop tokens, the lane's
// shared generation cell and which of the lane's pools it is.
using PoolConnector = std::function<Result<LanePoolThreads>(
    Lane, const LaneEndpoint&, std::size_t, const Sender<PoolEvent>&, PoolThreadStops,
    std::shared_ptr<const std::atomic<std::uint64_t>>, PoolSlot)>;

// What a run needs to take up a configuration reload (SIGHUP).
struct ConfigReload {
    // The signal waiter's requests (null: the run makes its own, which only
    // tests raise).
    std::shared_ptr<ReloadRequests> requests;
    // The file read again, with the command line over it as at start: the new
    // configuration, or the error ("<file>:<line>:<column>: <key>: <message>").
    // Empty without --config: a request then changes nothing.
    std::function<Result<Cli>()> reread;
    // What the run uses now: the parsed command line it was made from, with
    // the live values of every reload applied since (config_reload.hpp).
    Cli running;
};

struct RunConfig {
    // From the options.
    std::string rpc;                      // --rpc
    std::vector<std::string> rpc_backups; // --rpc-backup, in order
    std::optional<std::string> key;       // --key (else ZELK_MINING_KEY, read at set-up)
    std::string coinbase;                 // --coinbase
    // Per operator pool (rpc, then rpc_backups) from the configuration file's
    // [[pool]] tables; empty: every pool shares key and coinbase.
    std::vector<PoolSettings> pool_settings;
    std::optional<std::string> proxy; // --proxy: every pool of both lanes
    std::string devices = "all";      // --cuda-device / --cuda-devices
    // --cuda-nonces-per-thread (positive): one value for every selected GPU
    // or one per GPU (the length is checked at set-up).
    std::vector<std::uint32_t> nonces_per_thread{option_defaults::NONCES_PER_THREAD};
    std::optional<std::string> start_nonce;                         // --mining-start-nonce
    std::uint64_t max_seconds = option_defaults::MAX_SECONDS;       // 0: no wall-clock limit
    std::uint64_t hashrate_every = option_defaults::HASHRATE_EVERY; // 0: only the final report
    std::uint64_t submit_timeout_ms =
        option_defaults::SUBMIT_TIMEOUT_MS; // --vesk-submit-timeout-ms
    std::uint64_t max_job_age_seconds =
        option_defaults::MAX_JOB_AGE_SECONDS; // --vesk-max-job-age-seconds
    std::uint64_t long_poll_wait_ms =
        option_defaults::LONG_POLL_WAIT_MS; // --vesk-long-poll-wait-ms
    std::optional<ApiServerConfig> api;     // --api-*, resolved; absent: no monitoring API
    std::optional<std::string> rig_name;    // --rig-name (else the host name, read at set-up)
    Console console;                        // --color as resolved, --log-level
    FeePolicy policy;
    // GPU protection: degrees Celsius, one value or one per selected GPU
    // (empty: off), and what a GPU fault does.
    std::vector<std::uint32_t> temp_limit;  // --temp-limit
    std::vector<std::uint32_t> temp_resume; // --temp-resume
    GpuFaultPolicy gpu_fault = GpuFaultPolicy::Exit;
    ConfigReload reload;

    // What tests may change.
    std::optional<std::string> developer_url; // default: the pinned developer endpoint
    std::optional<std::uint64_t> fee_quantum; // default: FEE_QUANTUM_NONCES
    FailoverTimes failover_times;             // operator pools: 20 s without work, probe every 60 s
    std::chrono::seconds round_deadline = ROUND_RESULT_DEADLINE;
    std::uint64_t initial_batch_size = INITIAL_BATCH_SIZE;
    std::chrono::seconds first_cool_off = FIRST_COOL_OFF; // of a quarantined GPU
    // Called for every batch of a round right before it is sent.
    std::function<void(const RoundBatch&)> on_batch;
    PoolConnector connect_pool = start_lane_pool_threads;
};

RunConfig make_run_config(const Cli& cli, const FeePolicy& policy, bool color, LogLevel level);

// The operator pools' endpoints, the primary first, then the backups in order.
// Each pool's token is its own key, else its key_file (read once, trimmed,
// private), else the primary's (--key, else ZELK_MINING_KEY); its coinbase
// its own, else the primary's. Its certificate settings and proxy (else the
// global proxy) go with it.
// The developer lane's endpoint is made elsewhere and gets only the global proxy.
Result<std::vector<LaneEndpoint>> operator_pool_endpoints(const RunConfig& config,
                                                          std::chrono::milliseconds submit_timeout);

// Sandbox builds only (emulated GPUs, loopback developer endpoint): the
// environment entries ZELK_SANDBOX_ROUND_DEADLINE_SECONDS and
// ZELK_SANDBOX_INITIAL_BATCH_NONCES, when set, replace the round deadline and
// the first batch size, so that tests of other things stay clear of both on a
// loaded machine; ZELK_SANDBOX_FAILOVER_NO_WORK_SECONDS and
// ZELK_SANDBOX_FAILOVER_PROBE_SECONDS replace the operator failover's 20 s
// without work and 60 s between probes (at most a day), so that tests of
// other things need not wait them out; ZELK_SANDBOX_FEE_QUANTUM_NONCES
// replaces the fee quantum (2^22 nonces, which an emulated GPU under a
// sanitizer takes a minute or more to search), so that tests which need the
// operator lane's shares reach its phase sooner; the fee's 5% stays.
// Each must be a positive decimal number:
// "ZELK_SANDBOX_ROUND_DEADLINE_SECONDS: invalid digit found in string", ...
// In every other build this does nothing.
Result<void> apply_sandbox_run_settings(RunConfig& config);

} // namespace zelk
