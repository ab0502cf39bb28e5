#pragma once
// The body of GET /api/v1/summary: the whole snapshot as one JSON object with
// members in a fixed order. Numbers are JSON numbers, times are seconds,
// hashrates H/s. A 128-bit nonce count is written twice: as a number (a double,
// exact up to 2^53, which is what a script usually wants) under `name`, and
// exactly as a decimal text under `name_exact`.

#include <string>

#include "devfee/monitor/run_snapshot.hpp"

namespace zelk {

std::string summary_json(const RunSnapshot& snapshot);

} // namespace zelk
