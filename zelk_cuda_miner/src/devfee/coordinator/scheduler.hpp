#pragma once
// The scheduler loop of pool mining, on the main thread: keep both lanes
// supplied with templates, wait until the lane due under the fee schedule has
// a usable job (the other lane is never mined instead), then run one round:
// one nonce batch per GPU within the phase remainder, every result collected
// under one 5 s deadline and accounted, batch sizes adapted, and the best
// candidates checked on the CPU and handed to the lane's submission workers.

#include <chrono>

#include "devfee/coordinator/mining_run.hpp"
#include "error.hpp"

namespace zelk {

// How long a round waits for all of its GPU results.
inline constexpr std::chrono::seconds ROUND_RESULT_DEADLINE{5};
// How long the loop sleeps while the due lane is not ready.
inline constexpr std::chrono::milliseconds IDLE_WAIT{10};

// Runs until a shutdown request or the wall-clock limit (success) or an error.
Result<void> run_scheduler(MiningRun& run);

} // namespace zelk
