#pragma once
// The scheduler loop of pool mining (MiningRun::mine), on the main thread:
// keep both lanes supplied with templates, wait until the lane due under the
// fee schedule has a usable job (the other lane is never mined instead), then
// run one round: one nonce batch per GPU within the phase remainder, every
// result collected under one deadline and accounted, batch sizes adapted, and
// the best candidates checked on the CPU and handed to the lane's submission
// workers. A stop asked for from outside (a signal, a test) becomes the stop
// of every thread of the run here, between rounds.
//
// While the due lane is not ready the loop waits on its event channel and the
// stop together: a pool event or a stop wakes it at once, and so does the next
// moment at which time alone changes what it does (a job expiring, a request
// back-off ending, a report, a probe or the wall-clock limit falling due).

#include <chrono>

namespace zelk {

// The longest the idle loop waits without looking at the clock, so that the
// monitoring API's snapshot stays as fresh as its own interval.
inline constexpr std::chrono::milliseconds IDLE_WAIT_LIMIT{250};

} // namespace zelk
