#pragma once
// Direct access to a lane state's fields, for tests that set up a lane in a
// given state without replaying the events that would lead there.

#include "devfee/pool/lane_pool_state.hpp"

namespace zelk {

struct LanePoolStateTestPeer {
    static LanePoolState::Fields& fields(LanePoolState& lane) { return lane.f_; }
};

inline LanePoolState::Fields& lane_fields(LanePoolState& lane) {
    return LanePoolStateTestPeer::fields(lane);
}

} // namespace zelk
