#pragma once
// Pool mining: the run set-up, the scheduler loop and the orderly shutdown.

#include "console/cli.hpp"
#include "console/console_log.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/monitor/api_server.hpp"
#include "devfee/support/run_stops.hpp"
#include "error.hpp"

namespace zelk {

// Mines for the operator and developer lanes until `stops.stop` is requested,
// the wall-clock limit or an error; returns the first error, if any.
// `api`: the monitoring API as resolve_api_options made it, if any.
Result<void> run_pool_mining(const Cli& cli, std::optional<ApiServerConfig> api,
                             const FeePolicy& policy, bool color, LogLevel level,
                             const RunStops& stops);

} // namespace zelk
