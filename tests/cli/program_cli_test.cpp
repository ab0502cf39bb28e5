// The program as a user meets it: run the built binary, compare standard
// output, standard error (time of day masked) and the exit status.

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using test::mask_time_of_day;
using test::ProgramOptions;
using test::ProgramResult;
using test::run_program;
using test::run_zelk;

constexpr std::string_view PAYOUT_KEY = "developer_payout=";

// The payout address on the developer_payout line, when that line holds exactly
// 60 ASCII letters and digits; else empty.
std::string payout_of(const std::string& out) {
    const std::size_t at = out.find(PAYOUT_KEY);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + PAYOUT_KEY.size();
    const std::size_t end = out.find('\n', begin);
    if (end == std::string::npos || end - begin != 60) return {};
    const std::string payout = out.substr(begin, 60);
    for (unsigned char ch : payout)
        if (!std::isalnum(ch) || ch > 0x7f) return {};
    return payout;
}

// The payout address is the implementer's choice: check its form, then put a
// marker in its place so the rest of the listing compares exactly.
std::string mask_payout(std::string out) {
    const std::string payout = payout_of(out);
    if (!payout.empty())
        out.replace(out.find(PAYOUT_KEY) + PAYOUT_KEY.size(), 60, "<60 letters and digits>");
    return out;
}

std::string fee_policy_listing() {
    return fmt::format("product=Brackwyn ZELK Miner\n"
                       "subtitle=GPU Miner for Quillmar (ZELK)\n"
                       "version=0.2.5\n"
                       "developer_fee_bps=500\n"
                       "developer_fee_percent=5.00\n"
                       "developer_payout=<60 letters and digits>\n"
                       "developer_rpc={}\n"
                       "developer_worker=brackwyn-devfee\n"
                       "accounting=successfully-completed GPU nonces (not shares or wall time)\n"
                       "schedule=D quantum, then 19 equal O quanta, repeated\n"
                       "quantum_nonces=4194304\n"
                       "short_session_policy=front-loaded by at most one developer quantum\n"
                       "restart_policy=every process begins with its developer quantum\n"
                       "unavailable_due_lane=fail-closed (GPU waits; no lane substitution)\n",
                       build_config::developer_rpc_url);
}

std::string error_line(std::string_view message) {
    return fmt::format("HH:MM:SS  ERROR  {}\n", message);
}

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class ProgramRuns : public ::testing::TestWithParam<CliCase> {};

TEST_P(ProgramRuns, OutputAndStatus) {
    const CliCase& c = GetParam();
    const ProgramResult r = run_zelk({.args = c.args});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(mask_payout(r.out), c.out);
    EXPECT_EQ(mask_time_of_day(r.err), c.err);
    EXPECT_EQ(r.exit_status, c.status);
}

const std::string FEE = fee_policy_listing();

// Modes that other parts of the program provide answer with a plain error until
// they are built; the cases naming those errors change when they land.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ProgramRuns,
    ::testing::Values(
        CliCase{"fee_policy", {"--devfee-info"}, FEE, "", 0},
        // The fee policy comes first and looks at no other option, not even
        // the offline checks.
        CliCase{"fee_policy_before_listing_and_offline",
                {"--devfee-info", "--list-cuda-devices", "--offline-probe-nonces", "65",
                 "--offline-benchmark-nonces=1000", "--offline-benchmark-repeats=0"},
                FEE,
                "",
                0},
        CliCase{"fee_policy_after_common_checks",
                {"--devfee-info", "--cuda-nonces-per-thread", "0"},
                "",
                error_line("--cuda-nonces-per-thread must be positive"),
                1},
        CliCase{"listing_after_common_checks",
                {"--list-cuda-devices", "--vesk-long-poll-wait-ms", "20001"},
                "",
                error_line("--vesk-long-poll-wait-ms must be in [0, 20000]"),
                1},
        CliCase{
            "listing_before_offline",
            {"--list-cuda-devices", "--offline-probe-nonces", "65"},
            "GPU0\tZELK CUDA emulation 0 (CPU threads, not a GPU) \u00B7 8 GB \u00B7 sm_86 \u00B7 "
            "0000:10:00.0\n",
            "",
            0},
        // The offline checks run before any offline work.
        CliCase{"offline_probe_cap",
                {"--offline-probe-nonces", "65"},
                "",
                error_line("--offline-probe-nonces is capped at 64"),
                1},
        CliCase{"offline_benchmark_repeats",
                {"--offline-benchmark-nonces", "1000", "--offline-benchmark-repeats", "0"},
                "",
                error_line("--offline-benchmark-repeats must be positive"),
                1},
        // At level quiet a passing probe writes nothing: the mode ran and succeeded.
        CliCase{
            "offline_mode", {"--offline-probe-nonces", "64", "--log-level", "quiet"}, "", "", 0},
        // The quiet level does not hide the final error, and it is the only line.
        CliCase{"quiet_still_prints_error",
                {"--log-level", "quiet", "--vesk-submit-timeout-ms", "0"},
                "",
                error_line("--vesk-submit-timeout-ms must be positive"),
                1},
        CliCase{"version_long", {"--version"}, "brackwyn-zelk 0.2.5\n", "", 0},
        CliCase{"version_short", {"-V"}, "brackwyn-zelk 0.2.5\n", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Every failing check named together: the first one in order wins, and
// removing it exposes the next.
INSTANTIATE_TEST_SUITE_P(
    CheckOrder, ProgramRuns,
    ::testing::Values(CliCase{"nonces_per_thread_first",
                              {"--cuda-nonces-per-thread=0", "--vesk-submit-timeout-ms=0",
                               "--vesk-max-job-age-seconds=0", "--vesk-long-poll-wait-ms=20001",
                               "--offline-probe-nonces=65", "--offline-benchmark-nonces=1",
                               "--offline-benchmark-repeats=0"},
                              "",
                              error_line("--cuda-nonces-per-thread must be positive"),
                              1},
                      CliCase{"submit_timeout_second",
                              {"--vesk-submit-timeout-ms=0", "--vesk-max-job-age-seconds=0",
                               "--vesk-long-poll-wait-ms=20001", "--offline-probe-nonces=65",
                               "--offline-benchmark-nonces=1", "--offline-benchmark-repeats=0"},
                              "",
                              error_line("--vesk-submit-timeout-ms must be positive"),
                              1},
                      CliCase{"job_age_third",
                              {"--vesk-max-job-age-seconds=0", "--vesk-long-poll-wait-ms=20001",
                               "--offline-probe-nonces=65", "--offline-benchmark-nonces=1",
                               "--offline-benchmark-repeats=0"},
                              "",
                              error_line("--vesk-max-job-age-seconds must be positive"),
                              1},
                      CliCase{"long_poll_fourth",
                              {"--vesk-long-poll-wait-ms=20001", "--offline-probe-nonces=65",
                               "--offline-benchmark-nonces=1", "--offline-benchmark-repeats=0"},
                              "",
                              error_line("--vesk-long-poll-wait-ms must be in [0, 20000]"),
                              1},
                      CliCase{"probe_cap_fifth",
                              {"--offline-probe-nonces=65", "--offline-benchmark-nonces=1",
                               "--offline-benchmark-repeats=0"},
                              "",
                              error_line("--offline-probe-nonces is capped at 64"),
                              1}),
    [](const auto& info) { return std::string(info.param.name); });

// Values at the edge of what is accepted; --devfee-info makes a successful run
// that shows the parse went through.
INSTANTIATE_TEST_SUITE_P(
    AcceptedValues, ProgramRuns,
    ::testing::Values(
        CliCase{"long_poll_at_bound",
                {"--devfee-info", "--vesk-long-poll-wait-ms", "20000"},
                FEE,
                "",
                0},
        CliCase{"long_poll_zero", {"--devfee-info", "--vesk-long-poll-wait-ms=0"}, FEE, "", 0},
        CliCase{"u32_max", {"--devfee-info", "--cuda-nonces-per-thread", "4294967295"}, FEE, "", 0},
        CliCase{"u64_max", {"--devfee-info", "--max-seconds=18446744073709551615"}, FEE, "", 0},
        CliCase{"negative_device_with_equals", {"--devfee-info", "--cuda-device=-1"}, FEE, "", 0},
        CliCase{"dash_value_with_equals", {"--devfee-info", "--key=-secret"}, FEE, "", 0},
        CliCase{"enumerations",
                {"--devfee-info", "--log-level", "verbose", "--color", "never", "--mine-pool"},
                FEE,
                "",
                0}),
    [](const auto& info) { return std::string(info.param.name); });

// "--opt=" gives the empty value exactly as "--opt ''" does, and the next
// argument is read as an option of its own.
INSTANTIATE_TEST_SUITE_P(
    EmptyAttachedValues, ProgramRuns,
    ::testing::Values(
        CliCase{"empty_key_then_flag", {"--key=", "--devfee-info"}, FEE, "", 0},
        CliCase{"empty_device_list_attached",
                {"--offline-probe-nonces", "1", "--cuda-devices="},
                "",
                error_line("--cuda-devices must not be empty"),
                1},
        CliCase{"empty_device_list_separate",
                {"--offline-probe-nonces", "1", "--cuda-devices", ""},
                "",
                error_line("--cuda-devices must not be empty"),
                1},
        CliCase{"empty_start_nonce_attached",
                {"--offline-probe-nonces", "1", "--mining-start-nonce="},
                "",
                error_line("parse decimal nonce: cannot parse integer from empty string"),
                1},
        CliCase{"empty_start_nonce_separate",
                {"--offline-probe-nonces", "1", "--mining-start-nonce", ""},
                "",
                error_line("parse decimal nonce: cannot parse integer from empty string"),
                1},
        // Bytes that are not UTF-8 are shown escaped; the line stays valid UTF-8.
        CliCase{"invalid_utf8_echoed_escaped",
                {"--offline-probe-nonces", "1", "--cuda-devices", "\xff\xc3("},
                "",
                error_line("parse CUDA device index `\\xff\\xc3(`: invalid digit found in string"),
                1}),
    [](const auto& info) { return std::string(info.param.name); });

// The monitoring API options are checked when pool mining starts, before any
// device or pool is touched; other modes do not serve the API and ignore them.
INSTANTIATE_TEST_SUITE_P(
    ApiOptions, ProgramRuns,
    ::testing::Values(
        CliCase{"api_beyond_loopback_needs_a_token",
                {"--api-bind", "0.0.0.0:9100"},
                "",
                error_line("--api-bind 0.0.0.0:9100 is not a loopback address: set an API token "
                           "(--api-token or ZELK_API_TOKEN) to serve it there"),
                1},
        CliCase{"api_empty_token_is_no_token",
                {"--api-bind", "[::]:9100", "--api-token="},
                "",
                error_line("--api-bind [::]:9100 is not a loopback address: set an API token "
                           "(--api-token or ZELK_API_TOKEN) to serve it there"),
                1},
        CliCase{"api_token_must_fit_a_header",
                {"--api-bind", "127.0.0.1:0", "--api-token", "two words"},
                "",
                error_line("--api-token must be printable ASCII without spaces"),
                1},
        CliCase{"api_after_common_checks",
                {"--api-bind", "0.0.0.0:9100", "--cuda-nonces-per-thread=0"},
                "",
                error_line("--cuda-nonces-per-thread must be positive"),
                1},
        CliCase{"api_options_outside_pool_mining",
                {"--devfee-info", "--api-bind", "0.0.0.0:9100"},
                FEE,
                "",
                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiOptions, TokenFromTheEnvironment) {
    const ProgramResult r = run_zelk(
        {.args = {"--api-bind", "0.0.0.0:9100"}, .env = {{"ZELK_API_TOKEN", "two words"}}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(mask_time_of_day(r.err),
              error_line("ZELK_API_TOKEN must be printable ASCII without spaces"));
}

// Usage errors belong to the parser: nothing on standard output, status 2, the
// parser's diagnostic naming the offending option (its wording is the parser's)
// and no run-mode output at all.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* mentioned; // what the diagnostic names
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, EndWithStatusTwo) {
    const UsageCase& c = GetParam();
    const ProgramResult r = run_zelk({.args = c.args});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.mentioned), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: brackwyn-zelk"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Parser, UsageErrors,
    ::testing::Values(
        UsageCase{"device_conflicts_with_devices",
                  {"--devfee-info", "--cuda-device", "0", "--cuda-devices", "all"},
                  "--cuda-device"},
        UsageCase{"level_is_case_sensitive", {"--devfee-info", "--log-level", "Debug"}, "Debug"},
        UsageCase{"color_is_case_sensitive", {"--devfee-info", "--color=Always"}, "Always"},
        UsageCase{"unknown_option", {"--devfee-info", "--bogus"}, "--bogus"},
        UsageCase{"positional_argument", {"--devfee-info", "mine"}, "mine"},
        UsageCase{"missing_value", {"--rpc"}, "--rpc"},
        UsageCase{"option_name_is_no_value", {"--rpc", "--devfee-info"}, "--rpc"},
        UsageCase{"u32_out_of_range",
                  {"--devfee-info", "--cuda-nonces-per-thread=4294967296"},
                  "--cuda-nonces-per-thread"},
        UsageCase{"u64_out_of_range",
                  {"--devfee-info", "--max-seconds=18446744073709551616"},
                  "--max-seconds"},
        UsageCase{
            "negative_unsigned", {"--devfee-info", "--hashrate-every=-1"}, "--hashrate-every"},
        // Plain decimal only: no hexadecimal, no sign, no blank.
        UsageCase{"hexadecimal_count",
                  {"--devfee-info", "--offline-probe-nonces", "0x10"},
                  "--offline-probe-nonces"},
        UsageCase{"plus_sign",
                  {"--devfee-info", "--offline-benchmark-warmups=+1"},
                  "--offline-benchmark-warmups"},
        UsageCase{"empty_number",
                  {"--devfee-info", "--offline-benchmark-repeats="},
                  "--offline-benchmark-repeats"},
        UsageCase{
            "i32_out_of_range", {"--devfee-info", "--cuda-device=2147483648"}, "--cuda-device"},
        // A value beginning with "-" must be attached with "=".
        UsageCase{"dash_value_separate", {"--devfee-info", "--cuda-device", "-1"}, "--cuda-device"},
        UsageCase{
            "lone_dash_device_list", {"--devfee-info", "--cuda-devices", "-"}, "--cuda-devices"},
        UsageCase{"lone_dash_key", {"--devfee-info", "--key", "-"}, "--key"},
        // "--opt=" is the empty value, not a missing one: the next argument is
        // not taken as the value.
        UsageCase{"empty_level_is_no_level", {"--log-level=", "--devfee-info"}, "--log-level"},
        UsageCase{
            "empty_coinbase_then_unknown_option", {"--coinbase=", "-x", "--devfee-info"}, "-x"},
        UsageCase{"flag_with_value", {"--devfee-info=true"}, "--devfee-info"},
        UsageCase{"repeated_option",
                  {"--devfee-info", "--rpc", "https://a.test/", "--rpc", "https://b.test/"},
                  "--rpc"},
        // The form of --api-bind is the parser's to check.
        UsageCase{
            "api_bind_without_port", {"--devfee-info", "--api-bind", "127.0.0.1"}, "--api-bind"},
        UsageCase{"api_bind_port_out_of_range",
                  {"--devfee-info", "--api-bind=127.0.0.1:65536"},
                  "65536"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Help, ListsEveryVisibleOptionInOrderWithAboutAndTrailer) {
    for (const char* flag : {"--help", "-h"}) {
        const ProgramResult r = run_zelk({.args = {flag, "--cuda-nonces-per-thread=0"}});
        EXPECT_EQ(r.exit_status, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        const std::string& help = r.out;
        EXPECT_TRUE(help.starts_with(
            "Brackwyn ZELK Miner\nGPU Miner for Quillmar (ZELK) \u00B7 5% dev fee\n"))
            << help;
        std::size_t at = 0;
        for (const char* option : {"--rpc RPC",
                                   "--key TOKEN",
                                   "--coinbase COINBASE",
                                   "--devfee-info",
                                   "--cuda-device INDEX",
                                   "--cuda-devices LIST",
                                   "--list-cuda-devices",
                                   "--cuda-nonces-per-thread CUDA_NONCES_PER_THREAD",
                                   "--mining-start-nonce NONCE",
                                   "--max-seconds MAX_SECONDS",
                                   "--log-level LOG_LEVEL",
                                   "--color COLOR",
                                   "--hashrate-every HASHRATE_EVERY",
                                   "--vesk-submit-timeout-ms VESK_SUBMIT_TIMEOUT_MS",
                                   "--vesk-max-job-age-seconds VESK_MAX_JOB_AGE_SECONDS",
                                   "--vesk-long-poll-wait-ms VESK_LONG_POLL_WAIT_MS",
                                   "--offline-probe-nonces OFFLINE_PROBE_NONCES",
                                   "--offline-benchmark-nonces OFFLINE_BENCHMARK_NONCES",
                                   "--offline-benchmark-warmups OFFLINE_BENCHMARK_WARMUPS",
                                   "--offline-benchmark-repeats OFFLINE_BENCHMARK_REPEATS",
                                   "--api-bind ADDR:PORT",
                                   "--api-token TOKEN",
                                   "--rpc-backup URL"}) {
            const std::size_t found = help.find(option, at);
            ASSERT_NE(found, std::string::npos) << option << " missing or out of order\n" << help;
            at = found;
        }
        EXPECT_NE(
            help.find("Operator Bearer token. If omitted, ZELK_MINING_KEY is used when present"),
            std::string::npos);
        EXPECT_NE(help.find("Stop mining an VeskPool reusable job after this many seconds"),
                  std::string::npos);
        EXPECT_NE(help.find("The same --key/ZELK_MINING_KEY and --coinbase serve every "
                            "operator pool"),
                  std::string::npos)
            << help;
        EXPECT_EQ(help.find("--mine-pool"), std::string::npos) << "--mine-pool is hidden";
        EXPECT_TRUE(help.ends_with("The developer fee is 5% of successfully completed GPU nonces; "
                                   "--devfee-info prints the full fee policy.\n"))
            << help;
    }
}

// The empty case runs pool mining; once pool mining talks to a pool it should
// point both runs at a local one.
TEST(MinePool, ChangesNothing) {
    for (const std::vector<std::string>& extra :
         {// Pool mining with no pool to reach (nothing listens on port 1): an
          // idle run until the limit, then the final report.
          std::vector<std::string>{"--max-seconds", "1", "--log-level", "quiet"},
          {"--offline-probe-nonces", "3", "--log-level", "quiet"},
          {"--devfee-info"}}) {
        std::vector<std::string> with = extra;
        with.push_back("--mine-pool");
        const std::map<std::string, std::optional<std::string>> env = {
            {"ZELK_SANDBOX_DEVELOPER_PORT", "1"}};
        const ProgramResult plain = run_zelk({.args = extra, .env = env});
        const ProgramResult flagged = run_zelk({.args = with, .env = env});
        ASSERT_FALSE(plain.timed_out || flagged.timed_out);
        EXPECT_EQ(flagged.out, plain.out);
        EXPECT_EQ(mask_time_of_day(flagged.err), mask_time_of_day(plain.err));
        EXPECT_EQ(flagged.exit_status, plain.exit_status);
    }
}

// The final error line's colour: the --color choice, and for "auto" a terminal
// on standard error without NO_COLOR.
struct ColorCase {
    const char* name;
    const char* color;
    bool terminal;
    std::optional<std::string> no_color;
    bool escapes;
};

void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class ErrorLineColor : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ErrorLineColor, FollowsChoiceTerminalAndNoColor) {
    const ColorCase& c = GetParam();
    ProgramOptions options{
        .args = {"--color", c.color, "--log-level=quiet", "--cuda-nonces-per-thread", "0"},
        .stderr_terminal = c.terminal};
    options.env["NO_COLOR"] = c.no_color;
    const ProgramResult r = run_program(test::zelk_binary_path, options);
    EXPECT_EQ(r.exit_status, 1);
    const std::string expected =
        c.escapes ? "HH:MM:SS  \x1b[31mERROR \x1b[0m --cuda-nonces-per-thread must be positive\n"
                  : "HH:MM:SS  ERROR  --cuda-nonces-per-thread must be positive\n";
    EXPECT_EQ(mask_time_of_day(r.err), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ErrorLineColor,
    ::testing::Values(ColorCase{"always_to_pipe", "always", false, std::nullopt, true},
                      ColorCase{"always_despite_no_color", "always", false, "1", true},
                      ColorCase{"auto_to_pipe", "auto", false, std::nullopt, false},
                      ColorCase{"auto_to_terminal", "auto", true, std::nullopt, true},
                      ColorCase{"auto_terminal_empty_no_color", "auto", true, "", false},
                      ColorCase{"never_to_terminal", "never", true, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ColorAlways, WritesEscapesIntoAFile) {
    // Standard error redirected to a regular file, as `2>file` does.
    const std::string path = ::testing::TempDir() + "zelk_color_always_stderr";
    const std::string script = fmt::format(
        "exec '{}' --color always --cuda-nonces-per-thread 0 2>'{}'", test::zelk_binary_path, path);
    const ProgramResult r = run_program("/bin/sh", {.args = {"-c", script}});
    EXPECT_EQ(r.exit_status, 1);
    std::ifstream file(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(mask_time_of_day(written),
              "HH:MM:SS  \x1b[31mERROR \x1b[0m --cuda-nonces-per-thread must be positive\n");
    std::remove(path.c_str());
}

TEST(FeePolicy, FailedWriteIsAnError) {
    // A listing that cannot be written must not end with success.
    const ProgramResult r = run_zelk({.args = {"--devfee-info"}, .stdout_file = "/dev/full"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(mask_time_of_day(r.err),
              error_line("write fee policy to standard output failed: No space left on device"));
}

TEST(FeePolicy, ClosedPipeIsAnError) {
    // `brackwyn-zelk --devfee-info | true`: the reader is gone before the
    // write; the failed write is reported, not a death by SIGPIPE.
    const ProgramResult r = run_zelk({.args = {"--devfee-info"}, .stdout_closed_pipe = true});
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(mask_time_of_day(r.err),
              error_line("write fee policy to standard output failed: Broken pipe"));
}

// Pool mining is the default mode. With no pool to reach, the due developer
// lane never gets a job, so the GPU stays idle (fail-closed) until the
// wall-clock limit; at level quiet only the final statistics line is written.
TEST(PoolMiningMode, DefaultModeMinesUntilTheLimit) {
    const std::string idle_report =
        "HH:MM:SS  STAT   0.0 MH/s · GPU 0.0 · 0000:10:00.0 · eff 0.0% · A 0 · "
        "S 0 (0.0%) · R 0 · uptime 00:00:01 · user 0.0% · dev 0.0%\n";
    const std::vector<std::vector<std::string>> runs = {
        {"--max-seconds", "1", "--log-level", "quiet"},
        {"--mine-pool", "--max-seconds", "1", "--log-level", "quiet"},
        // Without a benchmark, zero repeats is no error: pool mining runs.
        {"--offline-benchmark-repeats", "0", "--max-seconds", "1", "--log-level", "quiet"},
    };
    for (const auto& args : runs) {
        // Nothing listens on port 1: the developer lane cannot connect.
        const ProgramResult r =
            run_zelk({.args = args,
                      .env = {{"ZELK_SANDBOX_DEVELOPER_PORT", "1"}, {"ZELK_EMULATED_GPUS", "1"}}});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(mask_time_of_day(r.err), idle_report) << args[0];
        EXPECT_EQ(r.exit_status, 0);
    }
}

// A sandbox build may move the port of its loopback developer endpoint, so that
// tests running pool simulators in parallel do not share one port; the host
// stays the pinned one, and anything but a port number is ignored.
TEST(FeePolicy, SandboxDeveloperPortOverride) {
#if ZELK_SANDBOX_DEVELOPER_PORT_OVERRIDE
    const std::string pinned = build_config::developer_rpc_url;
    const std::string host_part = pinned.substr(0, pinned.rfind(':') + 1);
    struct Case {
        const char* value;
        std::string url;
    };
    const Case cases[] = {
        {"31999", host_part + "31999/zelk-rpc/"},
        {"1", host_part + "1/zelk-rpc/"},
        {"65535", host_part + "65535/zelk-rpc/"},
        {"65536", pinned},
        {"0", pinned},
        {"80x", pinned},
        {"", pinned},
        {"pool.example.org", pinned},
        {"123456", pinned},
    };
    for (const Case& c : cases) {
        const ProgramResult r = run_zelk(
            {.args = {"--devfee-info"}, .env = {{"ZELK_SANDBOX_DEVELOPER_PORT", c.value}}});
        ASSERT_EQ(r.exit_status, 0);
        EXPECT_NE(r.out.find("developer_rpc=" + c.url + "\n"), std::string::npos) << c.value << "\n"
                                                                                  << r.out;
    }
#else
    // A release build ignores the variable altogether.
    const ProgramResult r =
        run_zelk({.args = {"--devfee-info"}, .env = {{"ZELK_SANDBOX_DEVELOPER_PORT", "31999"}}});
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(mask_payout(r.out), FEE);
#endif
}

// Sandbox builds let tests set the round deadline, the first batch size and
// the failover times and the first cool-off of a quarantined GPU through the environment; a value
// that is not a positive number is an error before anything starts.
TEST(PoolMiningMode, SandboxRunSettingsMustBePositiveNumbers) {
#if ZELK_SANDBOX_RUN_OVERRIDES
    struct Case {
        const char* name;
        const char* value;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {"ZELK_SANDBOX_ROUND_DEADLINE_SECONDS", "60", ""},
        {"ZELK_SANDBOX_INITIAL_BATCH_NONCES", "8192", ""},
        {"ZELK_SANDBOX_ROUND_DEADLINE_SECONDS", "0",
         "ZELK_SANDBOX_ROUND_DEADLINE_SECONDS: must be positive"},
        {"ZELK_SANDBOX_INITIAL_BATCH_NONCES", "8k",
         "ZELK_SANDBOX_INITIAL_BATCH_NONCES: invalid digit found in string"},
        {"ZELK_SANDBOX_INITIAL_BATCH_NONCES", "",
         "ZELK_SANDBOX_INITIAL_BATCH_NONCES: cannot parse integer from empty string"},
        {"ZELK_SANDBOX_FAILOVER_NO_WORK_SECONDS", "3", ""},
        {"ZELK_SANDBOX_FAILOVER_PROBE_SECONDS", "5", ""},
        {"ZELK_SANDBOX_FAILOVER_NO_WORK_SECONDS", "0",
         "ZELK_SANDBOX_FAILOVER_NO_WORK_SECONDS: must be positive"},
        {"ZELK_SANDBOX_FAILOVER_PROBE_SECONDS", "-1",
         "ZELK_SANDBOX_FAILOVER_PROBE_SECONDS: invalid digit found in string"},
        {"ZELK_SANDBOX_FAILOVER_PROBE_SECONDS", "86401",
         "ZELK_SANDBOX_FAILOVER_PROBE_SECONDS: at most 86400"},
        {"ZELK_SANDBOX_GPU_COOL_OFF_SECONDS", "1", ""},
        {"ZELK_SANDBOX_GPU_COOL_OFF_SECONDS", "0",
         "ZELK_SANDBOX_GPU_COOL_OFF_SECONDS: must be positive"},
        {"ZELK_SANDBOX_FEE_QUANTUM_NONCES", "65536", ""},
        {"ZELK_SANDBOX_FEE_QUANTUM_NONCES", "0",
         "ZELK_SANDBOX_FEE_QUANTUM_NONCES: must be positive"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = run_zelk({.args = {"--max-seconds", "1", "--log-level", "quiet"},
                                          .env = {{"ZELK_SANDBOX_DEVELOPER_PORT", "1"},
                                                  {"ZELK_EMULATED_GPUS", "1"},
                                                  {"NO_COLOR", "1"},
                                                  {c.name, c.value}}});
        ASSERT_FALSE(r.timed_out);
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_status, 0) << c.name << "=" << c.value << "\n" << r.err;
        } else {
            EXPECT_EQ(r.exit_status, 1) << c.name << "=" << c.value;
            EXPECT_EQ(mask_time_of_day(r.err), "HH:MM:SS  ERROR  " + c.error + "\n");
        }
    }
#else
    GTEST_SKIP() << "a release build has no sandbox run settings";
#endif
}

TEST(FeePolicy, PayoutAddressIsNotPlainTextInTheBinary) {
    const ProgramResult r = run_zelk({.args = {"--devfee-info"}});
    ASSERT_EQ(r.exit_status, 0);
    const std::string payout = payout_of(r.out);
    ASSERT_EQ(payout.size(), 60u) << r.out;

    std::ifstream file(test::zelk_binary_path, std::ios::binary);
    const std::string binary{std::istreambuf_iterator<char>(file), {}};
    ASSERT_GT(binary.size(), 10000u);
    // Not the whole address, and not any long piece of it either.
    for (std::size_t at = 0; at + 12 <= payout.size(); at += 4)
        EXPECT_EQ(binary.find(payout.substr(at, 12)), std::string::npos)
            << "piece at " << at << " of the payout address is in the binary";
}

} // namespace
} // namespace zelk
