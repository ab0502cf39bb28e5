#pragma once
// The signals of a pool mining run: SIGINT and SIGTERM as its stop requests,
// SIGHUP as a request to re-read the configuration file. start() blocks the
// three in the calling thread, so every thread started afterwards inherits the
// mask and no thread is ever interrupted by them; one thread of its own waits
// for them (sigwait on the set). The first SIGINT/SIGTERM becomes the run's
// stop, any further one the insisted stop (RunStops); every SIGHUP counts one
// reload request (ReloadRequests), which the scheduler takes up at the start
// of a round. SIGHUP thus never ends the process, with or without a file.
// Call it on the main thread before any other thread is started.
//
//   StopSignals signals = ZELK_TRY(StopSignals::start(stops, reloads));
//   ... run ...   // the destructor ends the waiting thread
//
// The signals stay blocked afterwards: one arriving once the run is over
// changes nothing, as with the handler this replaces.

#include <thread>

#include <memory>

#include "devfee/support/reload_requests.hpp"
#include "devfee/support/run_stops.hpp"
#include "error.hpp"

namespace zelk {

class StopSignals {
public:
    static Result<StopSignals> start(RunStops stops,
                                     std::shared_ptr<ReloadRequests> reloads = nullptr);

    StopSignals(StopSignals&&) noexcept = default;
    StopSignals& operator=(StopSignals&&) noexcept = delete;
    StopSignals(const StopSignals&) = delete;
    ~StopSignals();

private:
    explicit StopSignals(std::jthread waiter) : waiter_(std::move(waiter)) {}
    std::jthread waiter_;
};

} // namespace zelk
