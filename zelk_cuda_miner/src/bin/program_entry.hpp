#pragma once
// Program entry: turns the command line into exactly one run mode, runs it on
// the main thread and hands back its outcome.

#include <string>

#include "devfee/coordinator/fee_policy.hpp"
#include "error.hpp"

namespace zelk {

// Parses the options, records the colour choice, makes the checks and runs the
// selected mode: fee policy, device listing, pool mining, or the offline modes,
// tried in that order. Help, version and usage errors end the process inside.
Result<int> run(int argc, const char* const* argv);

// The error that ends the run: its "ERROR" line, then, when the error has a
// known remedy (a CUDA driver too old for the runtime), one "INFO" line saying
// what to do.
void report_fatal_error(const Error& error);

// The fourteen key=value lines of --devfee-info, each ending in a newline.
std::string format_fee_policy(const FeePolicy& policy);

} // namespace zelk
