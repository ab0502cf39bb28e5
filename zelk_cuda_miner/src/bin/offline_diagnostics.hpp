#pragma once
// The offline modes: the GPU-against-CPU differential probe and the no-hit
// throughput benchmark. Neither touches the network.

#include "console/cli.hpp"
#include "console/console_log.hpp"
#include "error.hpp"

#include <vector>

namespace zelk {

Result<void> run_offline(const Cli& cli, bool color, LogLevel level);

// The median of the benchmark's rates (at least one): sorted by IEEE total
// order, the middle value, or the mean of the two middle values.
double benchmark_median(std::vector<double> values);

} // namespace zelk
