#pragma once
// Pool mining: the run set-up, the scheduler loop and the orderly shutdown.

#include "console/cli.hpp"
#include "console/console_log.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/coordinator/run_config.hpp"
#include "devfee/monitor/api_server.hpp"
#include "devfee/support/run_stops.hpp"
#include "error.hpp"

namespace zelk {

// The exit status of a run that ended without error but left a hung GPU's
// worker behind (--gpu-fault quarantine): a service manager should start the
// program again, which resets the GPU's driver context.
inline constexpr int EXIT_GPU_ABANDONED = 3;

// Mines for the operator and developer lanes until `stops.stop` is requested,
// the wall-clock limit or an error; returns the first error, if any, else the
// exit status: 0, or EXIT_GPU_ABANDONED.
// `api`: the monitoring API as resolve_api_options made it, if any; `reload`:
// the signal waiter's reload requests and how to read the configuration again
// (its `running` is set here, from `cli`).
Result<int> run_pool_mining(const Cli& cli, std::optional<ApiServerConfig> api,
                            const FeePolicy& policy, bool color, LogLevel level,
                            const RunStops& stops, ConfigReload reload = {});

} // namespace zelk
