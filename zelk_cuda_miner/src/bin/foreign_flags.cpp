/*
 * Scans the arguments before any "--" for flags of other miners and builds one hint line per
 * matching argument from a fixed table, closed by a pointer to --help; the first table entry that
 * matches wins.
 */
#include "bin/foreign_flags.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelk {
namespace {

// The flags of other miners and what serves here; the same flag with its
// value attached ("-ostratum+tcp://...") is met too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> FOREIGN = {{
    {"-o", "--rpc URL (an https:// pool URL)"},
    {"-u", "--key TOKEN (the pool's bearer token; wallet.rig7 style tokens go there)"},
    {"-p", "--key TOKEN (there is no password: the token is the credential)"},
    {"-d", "--cuda-devices LIST (for example 0,1 or GPU0,GPU1)"},
    {"--url", "--rpc URL"},
    {"--pool", "--rpc URL"},
    {"--user", "--key TOKEN"},
    {"--pass", "--key TOKEN"},
    {"--devices", "--cuda-devices LIST"},
}};

} // namespace

std::optional<std::string> foreign_flag_hints(std::span<const std::string> args) {
    std::string hints;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        for (const auto& [flag, ours] : FOREIGN) {
            const bool short_flag = flag.size() == 2;
            const bool matches =
                arg == flag ||
                (short_flag ? arg.starts_with(flag) : arg.starts_with(std::string(flag) + "="));
            if (!matches) continue;
            // Lines are joined by newlines, with none before the first.
            hints += fmt::format("{}{}: did you mean {}?", hints.empty() ? "" : "\n", flag, ours);
            break;
        }
    }
    if (hints.empty()) return std::nullopt;
    return hints + "\nThis program takes long options only; --help lists them.";
}

} // namespace zelk
