#pragma once
// The process-wide shutdown request. Program entry clears it right before pool
// mining installs its SIGINT/SIGTERM handlers; the handler sets it; the
// scheduler loop reads it once per iteration and turns it into the run's stop
// request, which every thread of the run observes.
// It never returns to false during a run.
//
// It lives in the runtime layer rather than beside the signal handler so that
// the scheduler, which sits below program entry, can read it.

#include <atomic>

namespace zelk {

// Lock-free, so the signal handler may store to it.
inline std::atomic<bool> shutdown_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// How many SIGINT/SIGTERM signals arrived; one during the last share
// submissions of a stopping run gives those submissions up.
inline std::atomic<unsigned> shutdown_signals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

} // namespace zelk
