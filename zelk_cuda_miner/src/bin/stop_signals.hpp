#pragma once
// SIGINT and SIGTERM as stop requests of a pool mining run. start() blocks both
// signals in the calling thread, so every thread started afterwards inherits
// the mask and no thread is ever interrupted by them; one thread of its own
// waits for them (sigwait) and turns the first into the run's stop, and any
// further one into the insisted stop (RunStops). Call it on the main thread
// before any other thread is started.
//
//   StopSignals signals = ZELK_TRY(StopSignals::start(stops));
//   ... run ...   // the destructor ends the waiting thread
//
// The signals stay blocked afterwards: one arriving once the run is over
// changes nothing, as with the handler this replaces.

#include <thread>

#include "devfee/support/run_stops.hpp"
#include "error.hpp"

namespace zelk {

class StopSignals {
public:
    static Result<StopSignals> start(RunStops stops);

    StopSignals(StopSignals&&) noexcept = default;
    StopSignals& operator=(StopSignals&&) noexcept = delete;
    StopSignals(const StopSignals&) = delete;
    ~StopSignals();

private:
    explicit StopSignals(std::jthread waiter) : waiter_(std::move(waiter)) {}
    std::jthread waiter_;
};

} // namespace zelk
