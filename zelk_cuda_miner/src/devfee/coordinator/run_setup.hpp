#pragma once
// Run set-up and shutdown of pool mining: everything the scheduler loop runs
// on is built here in a fixed order, and stopped here in a fixed order,
// whatever the loop returned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/cli.hpp"
#include "console/console_log.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/coordinator/mining_run.hpp"
#include "error.hpp"

namespace zelk {

// K: the submission workers of each lane.
std::size_t submission_worker_count(std::size_t selected_gpus);

// What a run may differ in besides its options. Program entry uses the
// defaults; in-process tests point the developer lane at their own pool and
// shorten the fee quantum.
struct RunOverrides {
    std::optional<std::string> developer_url; // default: the pinned developer endpoint
    std::optional<std::uint64_t> fee_quantum; // default: FEE_QUANTUM_NONCES
    std::function<void(const RoundBatch&)> on_batch;
};

// Set-up, in order: devices, operator token, GPU workers (one at a time, each
// checked by its start-up report), the impossible-target preflight, device
// facts, banner and start-up lines, pool threads, allocator, ledger, lane
// states and event view. A failure stops and joins whatever was started and is
// returned; no statistics are printed then.
Result<void> set_up_mining_run(MiningRun& run, const Cli& cli, const FeePolicy& policy, bool color,
                               LogLevel level, const RunOverrides& overrides);

// Starts one GPU worker per ordinal, one at a time; the next starts only after
// the previous reported success.
Result<void> start_gpu_workers(MiningRun& run, const std::vector<std::int32_t>& ordinals);

// 128 nonces on every GPU against a target no hash meets: every GPU runs the
// kernel, and none reports a false candidate or a bad kernel time.
Result<void> run_preflight(MiningRun& run, std::uint32_t nonces_per_thread);

// Shutdown after the scheduler loop: workers stopped and joined, pool threads
// stopped and joined, remaining pool events handled, the final report. Returns
// the first error: the loop's, then the workers', the pool threads', the
// events', the report's.
Result<void> shut_down_mining_run(MiningRun& run, Result<void> loop_outcome);

// Stops every GPU worker (the empty job) and joins them in slot order.
Result<void> stop_gpu_workers(MiningRun& run);
// Sets the pool stop flag, closes every command and request channel and joins
// all pool threads.
Result<void> stop_pool_threads(MiningRun& run);

// The whole run: set-up, the scheduler loop, shutdown.
Result<void> run_pool_mining_with(const Cli& cli, const FeePolicy& policy, bool color,
                                  LogLevel level, const RunOverrides& overrides);

} // namespace zelk
