/*
 * Turns run states and wait reasons into the lower-case names the monitoring API writes out.
 */
#include "devfee/monitor/run_snapshot.hpp"

namespace zelk {

std::string_view run_state_name(RunState state) {
    switch (state) {
    case RunState::Starting:
        return "starting";
    case RunState::Mining:
        return "mining";
    case RunState::WaitingForDueLane:
        return "waiting";
    case RunState::Stopping:
        return "stopping";
    case RunState::Paused:
        return "paused";
    }
    // Reached only for a value outside the enumerators; it falls back to the first state's name.
    return "starting";
}

std::string_view wait_reason_name(WaitReason reason) {
    switch (reason) {
    case WaitReason::NoWork:
        return "no_work";
    case WaitReason::Unreachable:
        return "unreachable";
    case WaitReason::PoolError:
        return "pool_error";
    case WaitReason::Preparing:
        return "preparing";
    case WaitReason::UnusableWork:
        return "unusable_work";
    }
    // Likewise, an out-of-range reason falls back to the first reason's name.
    return "no_work";
}

} // namespace zelk
