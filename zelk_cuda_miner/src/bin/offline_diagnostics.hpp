#pragma once
// The offline modes: the GPU-against-CPU differential probe and the no-hit
// throughput benchmark. Neither touches the network.

#include "bin/cli.hpp"
#include "bin/console_log.hpp"
#include "error.hpp"

namespace zelk {

Result<void> run_offline(const Cli& cli, bool color, LogLevel level);

} // namespace zelk
