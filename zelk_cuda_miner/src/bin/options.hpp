#pragma once
// The command line: the option set, its parsing into a `Cli`, and the checks
// made on the parsed values.

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "console/cli.hpp"
#include "devfee/monitor/api_server.hpp"
#include "error.hpp"

namespace zelk {

inline constexpr std::uint64_t MAX_LONG_POLL_WAIT_MS = 20000;
// Equal to the capacity of the GPU candidate buffer.
inline constexpr std::uint64_t MAX_OFFLINE_PROBE_NONCES = 64;

// Either the parsed command line, or the exit status the process must end with
// after the parser has written help, version or a usage error to `out`/`err`
// (0 for help and version, 2 for a usage error).
using ParseOutcome = std::variant<Cli, int>;

class OptionSet;

// The option set, declared once and used for any number of parses: each parse
// starts from the defaults and gives what a new parser would. Building the set
// is most of the cost of a parse, which matters to callers that parse many
// argument vectors.
class CommandLineParser {
public:
    CommandLineParser();
    ~CommandLineParser();
    CommandLineParser(const CommandLineParser&) = delete;
    CommandLineParser& operator=(const CommandLineParser&) = delete;

    // Runs the parser on `args` (without the program name).
    ParseOutcome parse(std::span<const std::string> args, std::ostream& out, std::ostream& err);

private:
    std::unique_ptr<OptionSet> options_;
};

// Runs a new parser on `args` (without the program name).
ParseOutcome parse_command_line(std::span<const std::string> args, std::ostream& out,
                                std::ostream& err);

// Runs the parser on the process arguments. Help and version end the process
// with status 0 (written to standard output), usage errors with status 2
// (written to standard error).
Cli parse_options(int argc, const char* const* argv);

// The configuration again, as at start: `args` (the process arguments without
// the program name) parsed once more, which reads the --config file anew,
// with the command line over it, and the common checks. A usage error is
// returned as its first line ("<file>:<line>:<column>: <key>: <message>");
// nothing is written anywhere.
Result<Cli> reread_configuration(std::span<const std::string> args);

// Checks that hold for every run mode, in order: nonces per thread, submit
// timeout, job age, long-poll wait. The first failing one is returned.
Result<void> check_common_options(const Cli& cli);

// Made once when pool mining starts, with --api-bind only (else nothing): the
// API token (--api-token-file, else --api-token, else ZELK_API_TOKEN) is
// printable ASCII, --api-bind resolves to an address that may be served (a
// loopback one, or any with a token of 128 bits), and the TLS files load.
Result<std::optional<ApiServerConfig>> resolve_api_options(const Cli& cli);

// Checks made only when an offline mode is selected: probe cap, then
// benchmark repeats.
Result<void> check_offline_options(const Cli& cli);

} // namespace zelk
