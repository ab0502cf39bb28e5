#pragma once
// Pool mining: the run set-up, the scheduler loop and the orderly shutdown.

#include "console/cli.hpp"
#include "console/console_log.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/support/run_stops.hpp"
#include "error.hpp"

namespace zelk {

// Mines for the operator and developer lanes until `stops.stop` is requested,
// the wall-clock limit or an error; returns the first error, if any.
Result<void> run_pool_mining(const Cli& cli, const FeePolicy& policy, bool color, LogLevel level,
                             const RunStops& stops);

} // namespace zelk
