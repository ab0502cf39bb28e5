#pragma once
// Flags that other miners take, met on our command line: this program has
// long options only, so "-o URL -u wallet.rig7" would otherwise end in a bare
// "arguments were not expected". Each such flag gets the option that does its
// job here.

#include <optional>
#include <span>
#include <string>

namespace zelk {

// One line per foreign flag among `args` (before a "--"), in the order given,
// e.g. "-o: did you mean --rpc URL?"; nothing when there is none.
std::optional<std::string> foreign_flag_hints(std::span<const std::string> args);

} // namespace zelk
