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
    }
    return "starting";
}

} // namespace zelk
