#pragma once
// The two stops of a pool mining run. `stop` ends the run in order: the
// scheduler finishes the round under way, held template requests are
// abandoned, and the shares already handed to the submission workers are still
// sent within their deadlines. `insist`, asked for only once the run is
// stopping (another SIGINT/SIGTERM), gives those shares up too: they are
// reported as not sent, never dropped silently.
//
// Program entry makes them and hands the same sources to the signal waiter
// and to the run; tests request them directly. No process-wide flag exists.

#include <stop_token>

namespace zelk {

struct RunStops {
    std::stop_source stop;
    std::stop_source insist;
};

} // namespace zelk
