// Parsing into the Cli record and the checks after parsing.

#include "bin/options.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "build_config.hpp"

namespace zelk {
namespace {

// Parses args that must succeed: a status outcome is reported as a test failure with everything
// printed, and a default Cli is returned so the calling test can go on.
Cli parse(std::vector<std::string> args) {
    std::ostringstream out, err;
    ParseOutcome outcome = parse_command_line(args, out, err);
    // ParseOutcome holds either an exit status or the parsed Cli.
    if (const int* status = std::get_if<int>(&outcome)) {
        ADD_FAILURE() << "status " << *status << "\n" << out.str() << err.str();
        return {};
    }
    // A successful parse prints nothing to either stream.
    EXPECT_EQ(out.str() + err.str(), "");
    return std::get<Cli>(std::move(outcome));
}

TEST(ParseCommandLine, Defaults) {
    const Cli cli = parse({});
    // The default pool URL comes from the build configuration, not from a literal in the parser.
    EXPECT_EQ(cli.rpc, build_config::developer_rpc_url);
    EXPECT_FALSE(cli.key);
    EXPECT_EQ(cli.coinbase, "");
    EXPECT_FALSE(cli.mine_pool);
    EXPECT_FALSE(cli.devfee_info);
    EXPECT_FALSE(cli.cuda_device);
    EXPECT_FALSE(cli.cuda_devices);
    EXPECT_FALSE(cli.list_cuda_devices);
    // The default is a one-element list holding 2, not a bare number.
    EXPECT_EQ(cli.cuda_nonces_per_thread, std::vector<std::uint32_t>{2});
    EXPECT_FALSE(cli.mining_start_nonce);
    EXPECT_EQ(cli.max_seconds, 0u);
    EXPECT_EQ(cli.log_level, LogLevel::Normal);
    EXPECT_EQ(cli.color, ColorChoice::Auto);
    EXPECT_EQ(cli.hashrate_every, 10u);
    EXPECT_EQ(cli.vesk_submit_timeout_ms, 5000u);
    EXPECT_EQ(cli.vesk_max_job_age_seconds, 15u);
    EXPECT_EQ(cli.vesk_long_poll_wait_ms, 15000u);
    EXPECT_EQ(cli.offline_probe_nonces, 0u);
    EXPECT_EQ(cli.offline_benchmark_nonces, 0u);
    EXPECT_EQ(cli.offline_benchmark_warmups, 1u);
    EXPECT_EQ(cli.offline_benchmark_repeats, 1u);
    EXPECT_FALSE(cli.api_bind);
    EXPECT_FALSE(cli.api_token);
    EXPECT_TRUE(cli.rpc_backup.empty());
}

// Each option is set once, in both separate and attached forms, with numbers at their extremes, so
// a field wired to the wrong option shows up as a mismatch.
TEST(ParseCommandLine, EveryOptionReachesItsField) {
    const Cli cli = parse({"--rpc",
                           "https://example.test/zelk-rpc/",
                           "--key=t0k",
                           "--coinbase",
                           "cb1",
                           "--mine-pool",
                           "--devfee-info",
                           "--cuda-device=-3",
                           "--list-cuda-devices",
                           "--cuda-nonces-per-thread",
                           "010",
                           "--mining-start-nonce",
                           "0xff",
                           "--max-seconds",
                           "18446744073709551615",
                           "--log-level",
                           "debug",
                           "--color=always",
                           "--hashrate-every",
                           "0",
                           "--vesk-submit-timeout-ms",
                           "7",
                           "--vesk-max-job-age-seconds",
                           "8",
                           "--vesk-long-poll-wait-ms",
                           "0",
                           "--offline-probe-nonces",
                           "64",
                           "--offline-benchmark-nonces",
                           "1000",
                           "--offline-benchmark-warmups",
                           "0",
                           "--offline-benchmark-repeats",
                           "4294967295",
                           "--api-bind",
                           "[::1]:9100",
                           "--api-token=t0k",
                           "--rpc-backup",
                           "https://b1.example.test/zelk-rpc/",
                           "--rpc-backup=https://b2.example.test:8443/zelk-rpc/"});
    EXPECT_EQ(cli.rpc, "https://example.test/zelk-rpc/");
    EXPECT_EQ(cli.key, "t0k");
    EXPECT_EQ(cli.coinbase, "cb1");
    EXPECT_TRUE(cli.mine_pool);
    EXPECT_TRUE(cli.devfee_info);
    // A negative ordinal attached with "=" parses; no range is checked while parsing.
    EXPECT_EQ(cli.cuda_device, -3);
    EXPECT_TRUE(cli.list_cuda_devices);
    EXPECT_EQ(cli.cuda_nonces_per_thread, std::vector<std::uint32_t>{10}); // decimal, never octal
    EXPECT_EQ(cli.mining_start_nonce, "0xff"); // kept as text until a mode reads it
    // 18446744073709551615 is 2^64 - 1, the largest value the field takes.
    EXPECT_EQ(cli.max_seconds, UINT64_MAX);
    EXPECT_EQ(cli.log_level, LogLevel::Debug);
    EXPECT_EQ(cli.color, ColorChoice::Always);
    EXPECT_EQ(cli.hashrate_every, 0u);
    EXPECT_EQ(cli.vesk_submit_timeout_ms, 7u);
    EXPECT_EQ(cli.vesk_max_job_age_seconds, 8u);
    EXPECT_EQ(cli.vesk_long_poll_wait_ms, 0u);
    EXPECT_EQ(cli.offline_probe_nonces, 64u);
    EXPECT_EQ(cli.offline_benchmark_nonces, 1000u);
    EXPECT_EQ(cli.offline_benchmark_warmups, 0u);
    // 4294967295 is 2^32 - 1, the largest 32-bit count.
    EXPECT_EQ(cli.offline_benchmark_repeats, UINT32_MAX);
    EXPECT_EQ(cli.api_bind, "[::1]:9100");
    EXPECT_EQ(cli.api_token, "t0k");
    // Repeatable: every value, in the order given.
    EXPECT_EQ(cli.rpc_backup, (std::vector<std::string>{"https://b1.example.test/zelk-rpc/",
                                                        "https://b2.example.test:8443/zelk-rpc/"}));
}

TEST(ParseCommandLine, EnumerationsAndDeviceList) {
    const struct {
        const char* level;
        LogLevel parsed;
    } levels[] = {{"quiet", LogLevel::Quiet},
                  {"normal", LogLevel::Normal},
                  {"verbose", LogLevel::Verbose},
                  {"debug", LogLevel::Debug}};
    // Each of the four level names maps to its own LogLevel.
    for (const auto& l : levels)
        EXPECT_EQ(parse({"--log-level", l.level}).log_level, l.parsed);
    // Color names are read here in lower case; "NEVER" is refused in HelpVersionAndUsageStatuses.
    EXPECT_EQ(parse({"--color", "never"}).color, ColorChoice::Never);
    EXPECT_EQ(parse({"--color", "auto"}).color, ColorChoice::Auto);
    // A text value is kept exactly as typed, including an empty one.
    EXPECT_EQ(parse({"--cuda-devices", "0,1,3"}).cuda_devices, "0,1,3");
    EXPECT_EQ(parse({"--key", ""}).key, "");
}

TEST(ParseCommandLine, AttachedValueIsExactlyTheTextAfterEquals) {
    // "--opt=" is the empty value; the next argument stays an option.
    Cli cli = parse({"--key=", "--devfee-info"});
    EXPECT_EQ(cli.key, "");
    EXPECT_TRUE(cli.devfee_info);
    cli = parse({"--cuda-devices=", "--list-cuda-devices"});
    EXPECT_EQ(cli.cuda_devices, "");
    EXPECT_TRUE(cli.list_cuda_devices);
    // Several empty attached values in a row each stay empty, and the flag after them is still
    // read.
    cli = parse({"--mining-start-nonce=", "--coinbase=", "--mine-pool"});
    EXPECT_EQ(cli.mining_start_nonce, "");
    EXPECT_EQ(cli.coinbase, "");
    EXPECT_TRUE(cli.mine_pool);
    // Whatever follows the first "=" is the value, even text that looks like
    // an option or holds another "=".
    cli = parse({"--key=--devfee-info", "--coinbase==x=", "--cuda-devices=-"});
    // The key took "--devfee-info" as text, so the flag itself stays unset.
    EXPECT_EQ(cli.key, "--devfee-info");
    EXPECT_FALSE(cli.devfee_info);
    // Only the first "=" splits name from value: "--coinbase==x=" yields "=x=".
    EXPECT_EQ(cli.coinbase, "=x=");
    EXPECT_EQ(cli.cuda_devices, "-");
}

TEST(ParseCommandLine, EmptyOrDashValuesThatAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        // Not a value of their type: the empty text is no number and no level.
        {"--log-level=", "--devfee-info"},
        {"--cuda-device=", "--devfee-info"},
        {"--max-seconds="},
        // The empty --rpc value is taken (and refused: no pool URL); "-x" is
        // an unknown option.
        {"--rpc=", "-x", "--devfee-info"},
        {"--rpc=", "--devfee-info"},
        // A value beginning with "-" must be attached with "=", a lone "-" too.
        {"--cuda-devices", "-"},
        {"--key", "-"},
        {"--key", "--"},
        {"--mining-start-nonce", "-1"},
        // A flag takes no value, not even an empty one.
        {"--devfee-info="},
        // --rpc-backup takes one value per occurrence.
        {"--rpc-backup"},
        {"--rpc-backup", "https://a.test/", "https://b.test/"},
        {"--rpc-backup", "--devfee-info"},
    };
    // Each case must end with status 2, an empty standard output and a non-empty standard error;
    // args[0] names the failing case.
    for (const auto& args : cases) {
        std::ostringstream out, err;
        ParseOutcome outcome = parse_command_line(args, out, err);
        ASSERT_TRUE(std::holds_alternative<int>(outcome)) << args[0];
        EXPECT_EQ(std::get<int>(outcome), 2) << args[0];
        EXPECT_EQ(out.str(), "") << args[0];
        EXPECT_NE(err.str(), "") << args[0];
    }
}

// A following argument that is a known option name counts as a missing value; any other dash-led
// text gets the hint to attach it with "=".
TEST(ParseCommandLine, AnOptionNameAfterAnOptionIsAMissingValue) {
    // Long and short names alike: the value is missing, not merely detached.
    const struct {
        std::vector<std::string> args;
        const char* first_line;
    } cases[] = {
        {{"--key", "-V"}, "--key: 1 required TOKEN missing"},
        {{"--key", "-h"}, "--key: 1 required TOKEN missing"},
        {{"--rpc", "--devfee-info=x"}, "--rpc: 1 required RPC missing"},
        {{"--key", "-1"}, "--key: a value beginning with '-' must be attached with '=' (--key=-1)"},
        {{"--key", "-Vx"},
         "--key: a value beginning with '-' must be attached with '=' (--key=-Vx)"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const ParseOutcome outcome = parse_command_line(c.args, out, err);
        ASSERT_TRUE(std::holds_alternative<int>(outcome)) << c.args[1];
        EXPECT_EQ(std::get<int>(outcome), 2) << c.args[1];
        // Only the first line of standard error is compared; the usage text after it is not
        // checked here.
        EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.first_line);
    }
}

// Help and version exit 0 and write only to standard output; usage errors exit 2 and write only to
// standard error.
TEST(ParseCommandLine, HelpVersionAndUsageStatuses) {
    const struct {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
    } cases[] = {
        {{"--help"}, 0, true},
        {{"-V"}, 0, true},
        {{"--color", "NEVER"}, 2, false},
        {{"--cuda-device", "1", "--cuda-devices=1"}, 2, false},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        ParseOutcome outcome = parse_command_line(c.args, out, err);
        ASSERT_TRUE(std::holds_alternative<int>(outcome)) << c.args[0];
        EXPECT_EQ(std::get<int>(outcome), c.status) << c.args[0];
        // Exactly one of the two streams holds text, the one on_stdout selects.
        EXPECT_EQ(out.str().empty(), !c.on_stdout) << c.args[0];
        EXPECT_EQ(err.str().empty(), c.on_stdout) << c.args[0];
    }
}

TEST(CommandLineParser, ReusedParserGivesWhatANewOneGives) {
    // Each vector in turn through one parser: whatever an earlier parse set,
    // left half-done or printed, the next starts from the defaults.
    const std::vector<std::vector<std::string>> sequence = {
        {"--rpc=https://a.test/",
         "--key=k",
         "--coinbase",
         "cb",
         "--mine-pool",
         "--devfee-info",
         "--cuda-devices",
         "0,1",
         "--list-cuda-devices",
         "--cuda-nonces-per-thread=9",
         "--mining-start-nonce=0x10",
         "--max-seconds",
         "5",
         "--log-level=debug",
         "--color=never",
         "--hashrate-every=3",
         "--vesk-submit-timeout-ms=7",
         "--vesk-max-job-age-seconds=8",
         "--vesk-long-poll-wait-ms=9",
         "--offline-probe-nonces=4",
         "--offline-benchmark-nonces=6",
         "--offline-benchmark-warmups=2",
         "--offline-benchmark-repeats=3",
         "--api-bind=localhost:0",
         "--api-token",
         "t",
         "--rpc-backup=https://b.test/",
         "--rpc-backup",
         "https://c.test/"},
        {},
        {"--rpc-backup=https://d.test/"},
        {"--cuda-device=1", "--max-seconds=7"},
        // Fails after some values were already stored.
        {"--max-seconds", "7", "--key", "k", "--log-level", "bogus"},
        {"--cuda-device", "1", "--cuda-devices=1"},
        {"--cuda-devices=2"},
        {"--help"},
        {"--key="},
        {"-V"},
        {"--max-seconds=1", "--max-seconds=2"},
        {},
    };
    // One parser takes every vector in turn, and each outcome and output must match a fresh
    // parse_command_line on the same arguments.
    CommandLineParser reused;
    for (const auto& args : sequence) {
        std::ostringstream out, err, fresh_out, fresh_err;
        const ParseOutcome outcome = reused.parse(args, out, err);
        const ParseOutcome fresh = parse_command_line(args, fresh_out, fresh_err);
        const std::string name = args.empty() ? "(none)" : args[0];
        // The outcomes are compared whole, so a leftover field from an earlier vector shows as a
        // difference.
        EXPECT_EQ(outcome, fresh) << name;
        EXPECT_EQ(out.str(), fresh_out.str()) << name;
        EXPECT_EQ(err.str(), fresh_err.str()) << name;
    }
    std::ostringstream out, err;
    // A final empty parse after all the others must still give the plain defaults.
    const ParseOutcome last = reused.parse({}, out, err);
    ASSERT_TRUE(std::holds_alternative<Cli>(last));
    // A default-constructed Cli is completed with the build's RPC URL to match what parsing
    // produces.
    Cli defaults;
    defaults.rpc = std::string(build_config::developer_rpc_url);
    EXPECT_EQ(std::get<Cli>(last), defaults);
}

// Each case sets fields straight on a Cli and runs both checks on it, so a bound is tested without
// going through the parser.
TEST(Checks, BoundsOfEachCheck) {
    const struct {
        const char* name;
        void (*set)(Cli&);
        const char* common;  // message of the common checks, or "" when they pass
        const char* offline; // message of the offline checks, or ""
    } cases[] = {
        {"defaults", [](Cli&) {}, "", ""},
        {"nonces_per_thread_zero", [](Cli& c) { c.cuda_nonces_per_thread = {0}; },
         "--cuda-nonces-per-thread must be positive", ""},
        {"nonces_per_thread_zero_in_list",
         [](Cli& c) {
             // One zero anywhere in the list fails the check, not only a lone zero.
             c.cuda_nonces_per_thread = {2, 0, 4};
         },
         "--cuda-nonces-per-thread must be positive", ""},
        {"submit_timeout_zero", [](Cli& c) { c.vesk_submit_timeout_ms = 0; },
         "--vesk-submit-timeout-ms must be positive", ""},
        {"job_age_zero", [](Cli& c) { c.vesk_max_job_age_seconds = 0; },
         "--vesk-max-job-age-seconds must be positive", ""},
        {"long_poll_20000", [](Cli& c) { c.vesk_long_poll_wait_ms = 20000; }, "", ""},
        {"long_poll_20001", [](Cli& c) { c.vesk_long_poll_wait_ms = 20001; },
         "--vesk-long-poll-wait-ms must be in [0, 20000]", ""},
        {"long_poll_max", [](Cli& c) { c.vesk_long_poll_wait_ms = UINT64_MAX; },
         "--vesk-long-poll-wait-ms must be in [0, 20000]", ""},
        {"probe_64", [](Cli& c) { c.offline_probe_nonces = 64; }, "", ""},
        {"probe_65", [](Cli& c) { c.offline_probe_nonces = 65; }, "",
         "--offline-probe-nonces is capped at 64"},
        {"repeats_zero_alone", [](Cli& c) { c.offline_benchmark_repeats = 0; }, "", ""},
        {"repeats_zero_with_benchmark",
         [](Cli& c) {
             c.offline_benchmark_repeats = 0;
             c.offline_benchmark_nonces = 1000;
         },
         "", "--offline-benchmark-repeats must be positive"},
        {"probe_before_repeats",
         [](Cli& c) {
             // Both offline checks fail here and the probe message is the one returned, so the
             // probe cap is checked first.
             c.offline_probe_nonces = 65;
             c.offline_benchmark_repeats = 0;
             c.offline_benchmark_nonces = 1;
         },
         "", "--offline-probe-nonces is capped at 64"},
    };
    for (const auto& c : cases) {
        Cli cli;
        c.set(cli);
        // The two checks run independently on the same Cli, so each case states what each returns.
        const Result<void> common = check_common_options(cli);
        const Result<void> offline = check_offline_options(cli);
        EXPECT_EQ(common ? "" : common.error().full_text(), c.common) << c.name;
        EXPECT_EQ(offline ? "" : offline.error().full_text(), c.offline) << c.name;
    }
}

// Form errors are usage errors with status 2, and only the first line of standard error is
// compared.
TEST(ParseCommandLine, ApiBindFormIsTheParsers) {
    // The form is checked when parsing (a usage error); whether the address
    // may be served is a check of the run (below).
    const struct {
        std::vector<std::string> args;
        const char* first_line;
    } cases[] = {
        {{"--api-bind", "127.0.0.1"}, "--api-bind: `127.0.0.1`: no port (ADDR:PORT)"},
        {{"--api-bind=127.0.0.1:65536"},
         "--api-bind: `127.0.0.1:65536`: port 65536 is out of range (0 to 65535)"},
        {{"--api-bind", "::1:80"},
         "--api-bind: `::1:80`: an IPv6 address goes in brackets ([ADDR]:PORT)"},
        {{"--api-bind="}, "--api-bind: ``: no port (ADDR:PORT)"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const ParseOutcome outcome = parse_command_line(c.args, out, err);
        ASSERT_TRUE(std::holds_alternative<int>(outcome)) << c.args[0];
        EXPECT_EQ(std::get<int>(outcome), 2) << c.args[0];
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.first_line);
    }
    // A host name is not resolved while parsing.
    EXPECT_EQ(parse({"--api-bind", "no-such-host.invalid:80"}).api_bind, "no-such-host.invalid:80");
}

TEST(ParseCommandLine, ApiTokenFileAndTls) {
    // The token file and both TLS files are kept as the paths given.
    const Cli cli = parse({"--api-token-file", "/run/zelk/token", "--api-tls-cert", "c.pem",
                           "--api-tls-key", "k.pem"});
    EXPECT_EQ(cli.api_token_file, "/run/zelk/token");
    EXPECT_EQ(cli.api_tls_cert, "c.pem");
    EXPECT_EQ(cli.api_tls_key, "k.pem");
    // Two sources of the token, or half of the TLS pair: usage errors.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--api-token", "t", "--api-token-file", "f"},
             {"--api-tls-cert", "c.pem"},
             {"--api-tls-key", "k.pem"},
         }) {
        std::ostringstream out, err;
        const ParseOutcome outcome = parse_command_line(args, out, err);
        ASSERT_TRUE(std::holds_alternative<int>(outcome)) << args[0];
        EXPECT_EQ(std::get<int>(outcome), 2) << args[0];
        // The error must name the first option of its case.
        EXPECT_NE(err.str().find(args[0]), std::string::npos) << err.str();
    }
}

TEST(Checks, ApiOptions) {
    // The environment entry is read when --api-token is absent.
    ASSERT_EQ(unsetenv("ZELK_API_TOKEN"), 0);
    const std::string beyond =
        "--api-bind 0.0.0.0:9100 is not a loopback address: set an API token (--api-token or "
        "ZELK_API_TOKEN) to serve it there";
    const char* STRONG = "0123456789abcdef0123456789abcdef"; // 32 hex digits: 128 bits
    // The estimate for "t0k" is the program's own figure, quoted exactly.
    const std::string weak =
        "--api-bind 0.0.0.0:9100 is not a loopback address: its API token must hold at least "
        "128 bits: 32 hex digits, 22 characters of base64 or base64url, or 20 of printable ASCII "
        "mixed beyond those (this one holds about 18); `openssl rand -hex 16` makes one";
    const struct {
        const char* name;
        std::optional<std::string> bind;
        std::optional<std::string> token;
        const char* environment; // ZELK_API_TOKEN, or null
        std::string error;       // "" when the check passes
    } cases[] = {
        {"no_api", std::nullopt, std::nullopt, nullptr, ""},
        {"loopback_without_token", "127.0.0.1:0", std::nullopt, nullptr, ""},
        {"ipv6_loopback_without_token", "[::1]:9100", std::nullopt, nullptr, ""},
        {"beyond_loopback_without_token", "0.0.0.0:9100", std::nullopt, nullptr, beyond},
        {"beyond_loopback_with_token", "0.0.0.0:9100", STRONG, nullptr, ""},
        {"beyond_loopback_with_environment_token", "0.0.0.0:9100", std::nullopt, STRONG, ""},
        {"beyond_loopback_with_a_weak_token", "0.0.0.0:9100", "t0k", nullptr, weak},
        {"loopback_with_a_weak_token", "127.0.0.1:0", "t0k", nullptr, ""},
        // An empty token is no token, and an empty option hides the environment.
        {"empty_token", "0.0.0.0:9100", "", "t0k", beyond},
        {"empty_environment_token", "0.0.0.0:9100", std::nullopt, "", beyond},
        {"token_with_space", "127.0.0.1:0", "a b", nullptr,
         "--api-token must be printable ASCII without spaces"},
        {"environment_token_with_line_feed", "127.0.0.1:0", std::nullopt, "a\nb",
         "ZELK_API_TOKEN must be printable ASCII without spaces"},
        // Without --api-bind neither token is looked at.
        {"no_api_with_odd_tokens", std::nullopt, "a b", "a\nb", ""},
    };
    for (const auto& c : cases) {
        Cli cli;
        cli.api_bind = c.bind;
        cli.api_token = c.token;
        // Each case sets or unsets the variable itself, so no case sees the value left by the one
        // before.
        if (c.environment != nullptr)
            ASSERT_EQ(setenv("ZELK_API_TOKEN", c.environment, 1), 0);
        else
            ASSERT_EQ(unsetenv("ZELK_API_TOKEN"), 0);
        // A pass yields an optional that holds the resolved options when --api-bind was given.
        const auto checked = resolve_api_options(cli);
        EXPECT_EQ(checked ? "" : checked.error().full_text(), c.error) << c.name;
        if (checked && c.bind) {
            // With an address given, the resolved options must be present and carry an endpoint.
            ASSERT_TRUE(checked->has_value()) << c.name;
            // Resolved once, here: the server takes the endpoint as it is.
            EXPECT_TRUE((*checked)->endpoint) << c.name;
        }
    }
    // Leaves the variable unset so later tests in the process don't see the last case's value.
    ASSERT_EQ(unsetenv("ZELK_API_TOKEN"), 0);
}

} // namespace
} // namespace zelk

namespace zelk {
namespace {

TEST(ParseCommandLine, GpuProtectionOptions) {
    // With no options both temperature lists are empty and a GPU fault defaults to Exit.
    const Cli plain = parse({});
    EXPECT_TRUE(plain.temp_limit.empty());
    EXPECT_TRUE(plain.temp_resume.empty());
    EXPECT_EQ(plain.gpu_fault, GpuFaultPolicy::Exit);
    const Cli set =
        parse({"--temp-limit", "90,85", "--temp-resume=75", "--gpu-fault", "quarantine"});
    // A comma list gives one limit per value, in order; "--temp-resume=75" parses the same as the
    // separate form.
    EXPECT_EQ(set.temp_limit, (std::vector<std::uint32_t>{90, 85}));
    EXPECT_EQ(set.temp_resume, (std::vector<std::uint32_t>{75}));
    EXPECT_EQ(set.gpu_fault, GpuFaultPolicy::Quarantine);

    // Usage errors (status 2), with the parser's first line.
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"--temp-limit", "120"}, "--temp-limit: 120 is outside [40, 100]"},
        {{"--temp-limit", "39"}, "--temp-limit: 39 is outside [40, 100]"},
        {{"--temp-limit", "90,x"}, "--temp-limit: \"x\" is not a decimal temperature"},
        {{"--temp-limit", "90,"}, "--temp-limit: \"\" is not a decimal temperature"},
        {{"--temp-resume", "19"}, "--temp-resume: 19 is outside [20, 99]"},
        {{"--temp-resume", "70"}, "--temp-resume needs --temp-limit"},
        {{"--temp-limit", "80", "--temp-resume", "80"},
         "--temp-resume 80 must be below --temp-limit 80"},
        {{"--temp-limit", "90,80", "--temp-resume", "70,85"},
         "--temp-resume 85 must be below --temp-limit 80"},
        {{"--temp-limit", "90,80", "--temp-resume", "70,60,50"},
         "--temp-limit has 2 values but --temp-resume has 3"},
        {{"--gpu-fault", "retry"}, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const ParseOutcome outcome = parse_command_line(c.args, out, err);
        // args[1] names the case, since several cases share the same first option.
        ASSERT_TRUE(std::holds_alternative<int>(outcome)) << c.args[1];
        EXPECT_EQ(std::get<int>(outcome), 2) << c.args[1];
        if (!c.first_line.empty()) {
            EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.first_line) << c.args[1];
        }
    }
}

} // namespace
} // namespace zelk
