#pragma once
// What to do about a pool that refuses the bearer token (HTTP 401 or 403, or
// an RPC error saying unauthorized): which option or environment entry sets
// the token. Written as a line of its own beside the run's final error, whose
// text stays as it is.

#include <string>

#include "devfee/support/lane.hpp"

namespace zelk {

// Operator: "operator pool refused the bearer token · set it with --key TOKEN
// or the environment entry ZELK_MINING_KEY (--key wins)". Developer: the
// developer token is built in; nothing for the operator to set.
std::string token_hint(Lane lane);

} // namespace zelk
