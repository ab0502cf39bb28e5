#pragma once
// The scheduler loop of pool mining (MiningRun::mine), on the main thread:
// keep both lanes supplied with templates, wait until the lane due under the
// fee schedule has a usable job (the other lane is never mined instead), then
// run one round: one nonce batch per GPU within the phase remainder, every
// result collected under one deadline and accounted, batch sizes adapted, and
// the best candidates checked on the CPU and handed to the lane's submission
// workers. A shutdown request (the process-wide flag the signal handler sets)
// becomes the run's stop request here.

#include <chrono>

namespace zelk {

// How long the loop sleeps while the due lane is not ready.
inline constexpr std::chrono::milliseconds IDLE_WAIT{10};

} // namespace zelk
