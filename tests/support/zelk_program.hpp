#pragma once
// The built program run as a user would, with the colour setting pinned so
// that no test depends on the caller's terminal.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_program.hpp"

namespace zelk::test {

// The built program's path, for the test programs that run it (CMake writes it
// into a generated source of theirs).
extern const char* const zelk_binary_path;

// `options` as given; NO_COLOR is removed from the environment unless the
// options set it.
inline ProgramResult run_zelk(ProgramOptions options) {
    options.env.try_emplace("NO_COLOR", std::nullopt);
    return run_program(zelk_binary_path, options);
}

// `args` with NO_COLOR=1 and ZELK_EMULATED_GPUS set to `gpus` (removed when absent).
inline ProgramResult run_zelk_on_gpus(std::vector<std::string> args,
                                      std::optional<std::string> gpus = std::nullopt) {
    ProgramOptions options;
    options.args = std::move(args);
    options.env["NO_COLOR"] = "1";
    options.env["ZELK_EMULATED_GPUS"] = std::move(gpus);
    return run_program(zelk_binary_path, options);
}

} // namespace zelk::test
