#include "bin/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bin/foreign_flags.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/coordinator/gpu_health.hpp"
#include "devfee/gpu/gpu_label.hpp"
#include "devfee/monitor/api_bind.hpp"
#include "devfee/monitor/api_config.hpp"
#include "devfee/monitor/rig_name.hpp"
#include "devfee/pool/pool_url.hpp"
#include "integer_text.hpp"

namespace zelk {
namespace {

static_assert(DEVELOPER_FEE_BPS == 500, "the about text and help trailer state a 5% fee");

// The name, the subtitle and the fee, as the --help text opens.
std::string about_text() {
    return fmt::format("{}\n{}{}{}% dev fee", PRODUCT_NAME, PRODUCT_SUBTITLE, SEP,
                       DEVELOPER_FEE_BPS / 100);
}
constexpr std::string_view TRAILER =
    "The developer fee is 5% of successfully completed GPU nonces; "
    "--devfee-info prints the full fee policy.";

// Numbers are plain decimal digits (a sign only for signed types). CLI11's own
// integer reading would also take octal and hexadecimal forms, so the values
// are kept as text while parsing and converted here.
template <class T> std::optional<T> parse_decimal(std::string_view text) {
    auto value = parse_integer<T>(text, 10, PlusSign::Rejected);
    if (!value) return std::nullopt;
    return *value;
}

template <class T> CLI::Validator decimal_validator(std::string type) {
    // An empty description keeps the value name alone in --help.
    return CLI::Validator(
        [type](std::string& text) -> std::string {
            if (parse_decimal<T>(text)) return {};
            return fmt::format("Value {} is not a decimal {}", text, type);
        },
        "", type);
}

// The form of ADDR:PORT only; the address is resolved when the run starts.
CLI::Validator api_bind_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const Result<ApiBind> bind = parse_api_bind(text);
            return bind ? std::string() : bind.error().full_text();
        },
        "", "ADDR:PORT");
}

// Pool URLs are https with a host: nothing is ever sent in clear text.
CLI::Validator pool_url_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const Result<PoolUrl> url = parse_pool_url(text);
            return url ? std::string() : url.error().full_text();
        },
        "", "URL");
}

CLI::Validator choice_validator(std::vector<std::string> choices) {
    return CLI::Validator(
        [choices](std::string& text) -> std::string {
            if (std::find(choices.begin(), choices.end(), text) != choices.end()) return {};
            return fmt::format("Value {} is not one of: {}", text, fmt::join(choices, ", "));
        },
        "", "choice");
}

LogLevel log_level_from(std::string_view text) {
    if (text == "quiet") return LogLevel::Quiet;
    if (text == "verbose") return LogLevel::Verbose;
    if (text == "debug") return LogLevel::Debug;
    return LogLevel::Normal;
}

ColorChoice color_choice_from(std::string_view text) {
    if (text == "always") return ColorChoice::Always;
    if (text == "never") return ColorChoice::Never;
    return ColorChoice::Auto;
}

} // namespace

// Declares the options to CLI11 with text buffers for every typed value; after
// a successful parse, `finish` moves the converted values into the `Cli`.
// `reset` puts the record, the buffers and CLI11's results back to the state
// right after construction and frees what the last parse stored, so one set
// serves any number of parses and holds nothing between them.
class OptionSet {
public:
    OptionSet() {
        app_.name(std::string(PROGRAM_NAME));
        app_.description(about_text());
        app_.footer(std::string(TRAILER));
        app_.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION),
                              "Print version and exit");
        auto formatter = std::make_shared<CLI::Formatter>();
        app_.formatter(formatter);
        // A usage error: the parser's diagnostic, then the usage line.
        app_.failure_message([formatter](const CLI::App* app, const CLI::Error& e) {
            return std::string(e.what()) + "\n" + formatter->make_usage(app, app->get_name()) +
                   "Run with --help for more information.\n";
        });
        declare();
        for (const CLI::Option* opt : app_.get_options()) {
            for (const std::string& name : opt->get_lnames())
                by_name_.emplace("--" + name, opt);
            for (const std::string& name : opt->get_snames())
                by_name_.emplace("-" + name, opt);
        }
    }

    CLI::App& app() { return app_; }

    // The option with this exact name ("--rpc", "-V"), or null.
    const CLI::Option* find(std::string_view name) const {
        const auto it = by_name_.find(name);
        return it == by_name_.end() ? nullptr : it->second;
    }

    void reset() {
        // Swapping with new values frees the old ones; plain assignment would
        // keep their capacity.
        Cli fresh = defaults();
        std::swap(cli_, fresh);
        for (Buffer& b : buffers_)
            std::string(b.initial).swap(b.text);
        app_.clear();
    }

    Cli finish() {
        for (auto& step : finishers_)
            step();
        return std::move(cli_);
    }

    // Runs the finishers and checks what no single option's validator can
    // (the temperature lists together): a usage error when they disagree.
    void check_relations() {
        for (auto& step : finishers_)
            step();
        if (const auto error = celsius_lists_error(cli_.temp_limit, cli_.temp_resume))
            throw CLI::ValidationError(*error);
    }

private:
    struct Buffer {
        std::string text;
        std::string initial;
    };

    static Cli defaults() {
        Cli cli;
        cli.rpc = std::string(developer_rpc_url());
        return cli;
    }

    void declare() {
        app_.add_option("--rpc", cli_.rpc,
                        "Operator pool endpoint. The developer endpoint is pinned in the binary")
            ->type_name("RPC")
            ->check(pool_url_validator())
            ->capture_default_str();
        optional_text("--key", cli_.key, "TOKEN",
                      "Operator Bearer token. If omitted, ZELK_MINING_KEY is used when present");
        app_.add_option("--coinbase", cli_.coinbase,
                        "Optional operator coinbase override. Never used for developer work")
            ->type_name("COINBASE");
        app_.add_flag("--mine-pool", cli_.mine_pool,
                      "Accepted for command-line compatibility; pool mining is the default mode")
            ->group("");
        app_.add_flag("--devfee-info", cli_.devfee_info,
                      "Print the developer-fee policy and exit (no network, no CUDA)");
        CLI::Option* device =
            optional_number("--cuda-device", cli_.cuda_device, "INDEX", "i32",
                            "Select one CUDA device (backward-compatible shorthand)", true);
        CLI::Option* devices = optional_text(
            "--cuda-devices", cli_.cuda_devices, "LIST",
            "CUDA devices: `all` or a comma-separated list such as `0,1,3`. Defaults to all "
            "visible devices");
        device->excludes(devices);
        app_.add_flag("--list-cuda-devices", cli_.list_cuda_devices,
                      "List visible CUDA devices and exit");
        number("--cuda-nonces-per-thread", cli_.cuda_nonces_per_thread, "CUDA_NONCES_PER_THREAD",
               "u32", "Sequential nonces handled by each CUDA thread");
        optional_text("--mining-start-nonce", cli_.mining_start_nonce, "NONCE",
                      "Mining cursor start in decimal or 0x-prefixed hexadecimal");
        number("--max-seconds", cli_.max_seconds, "MAX_SECONDS", "u64",
               "Stop after this many wall-clock seconds. Zero means no limit");
        choice("--log-level", "LOG_LEVEL", {"quiet", "normal", "verbose", "debug"}, "normal",
               "Logging detail: quiet, normal, verbose, or debug",
               [this](const std::string& v) { cli_.log_level = log_level_from(v); });
        choice("--color", "COLOR", {"auto", "always", "never"}, "auto",
               "ANSI color policy for stderr: auto, always, or never",
               [this](const std::string& v) { cli_.color = color_choice_from(v); });
        number("--hashrate-every", cli_.hashrate_every, "HASHRATE_EVERY", "u64",
               "Print mining statistics every N seconds. Zero disables periodic reports");
        number("--vesk-submit-timeout-ms", cli_.vesk_submit_timeout_ms, "VESK_SUBMIT_TIMEOUT_MS",
               "u64", "VeskPool reusable-share submit timeout in milliseconds");
        number("--vesk-max-job-age-seconds", cli_.vesk_max_job_age_seconds,
               "VESK_MAX_JOB_AGE_SECONDS", "u64",
               "Stop mining an VeskPool reusable job after this many seconds");
        number("--vesk-long-poll-wait-ms", cli_.vesk_long_poll_wait_ms, "VESK_LONG_POLL_WAIT_MS",
               "u64", "VeskPool long-poll hold time in milliseconds. Zero disables long-polling");
        number("--offline-probe-nonces", cli_.offline_probe_nonces, "OFFLINE_PROBE_NONCES", "u64",
               "Run an offline GPU/CPU differential probe for at most 64 nonces");
        number("--offline-benchmark-nonces", cli_.offline_benchmark_nonces,
               "OFFLINE_BENCHMARK_NONCES", "u64",
               "Run an offline no-hit throughput benchmark for this many nonces");
        number("--offline-benchmark-warmups", cli_.offline_benchmark_warmups,
               "OFFLINE_BENCHMARK_WARMUPS", "u32", "Untimed benchmark launches before measurement");
        number("--offline-benchmark-repeats", cli_.offline_benchmark_repeats,
               "OFFLINE_BENCHMARK_REPEATS", "u32", "Timed benchmark launches");
        optional_text("--api-bind", cli_.api_bind, "ADDR:PORT",
                      "Serve the monitoring API here while pool mining (port 0: any free "
                      "port). Off by default")
            ->check(api_bind_validator());
        CLI::Option* api_token =
            optional_text("--api-token", cli_.api_token, "TOKEN",
                          "API Bearer token. If omitted, ZELK_API_TOKEN is used when present. "
                          "Beyond loopback it must hold 128 bits (e.g. 32 hex digits)");
        CLI::Option* api_token_file =
            optional_text("--api-token-file", cli_.api_token_file, "FILE",
                          "Read the API Bearer token from FILE once at start (trimmed; mode 600)");
        api_token_file->excludes(api_token);
        CLI::Option* api_tls_cert =
            optional_text("--api-tls-cert", cli_.api_tls_cert, "FILE",
                          "Serve the API over HTTPS with this PEM certificate (chain)");
        CLI::Option* api_tls_key = optional_text("--api-tls-key", cli_.api_tls_key, "FILE",
                                                 "The PEM private key of --api-tls-cert");
        api_tls_cert->needs(api_tls_key);
        api_tls_key->needs(api_tls_cert);
        // One value per occurrence (a further argument is no second value of
        // it), every occurrence kept, in order.
        app_.add_option("--rpc-backup", cli_.rpc_backup,
                        "Backup operator pool endpoint, repeatable: tried in order when a pool "
                        "gives no work for 20 s. The same --key/ZELK_MINING_KEY and --coinbase "
                        "serve every operator pool")
            ->type_name("URL")
            ->check(pool_url_validator())
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        optional_text("--rig-name", cli_.rig_name, "NAME",
                      "Name of this rig in the monitoring API (the rig label of zelk_build_info). "
                      "Defaults to the host name")
            ->check(CLI::Validator(
                [](std::string& text) { return rig_name_error(text).value_or(""); }, "", "NAME"));
        // GPU protection.
        celsius_list("--temp-limit", cli_.temp_limit, TEMP_LIMIT_MIN, TEMP_LIMIT_MAX,
                     "Pause a GPU at or above this temperature (one value, or one per selected "
                     "GPU) until it is at or below --temp-resume");
        celsius_list("--temp-resume", cli_.temp_resume, TEMP_RESUME_MIN, TEMP_LIMIT_MAX - 1,
                     "Resume a paused GPU at or below this temperature (one value, or one per "
                     "selected GPU). Defaults to 10 below --temp-limit");
        choice("--gpu-fault", "POLICY", {"exit", "quarantine"}, "exit",
               "On a GPU fault: exit, or quarantine the GPU and mine on with the others",
               [this](const std::string& v) {
                   cli_.gpu_fault =
                       v == "quarantine" ? GpuFaultPolicy::Quarantine : GpuFaultPolicy::Exit;
               });
    }

    // A comma list of temperatures in [min, max]; its parsed values are kept
    // for the check of the two lists together (relation_error).
    void celsius_list(const std::string& name, std::vector<std::uint32_t>& field, std::uint32_t min,
                      std::uint32_t max, const std::string& help) {
        std::string& text = buffer();
        CLI::Option* opt = app_.add_option(name, text, help)
                               ->type_name("CELSIUS")
                               ->check(CLI::Validator(
                                   [min, max](std::string& value) -> std::string {
                                       const auto parsed = parse_celsius_list("", value, min, max);
                                       return parsed ? std::string() : parsed.error().full_text();
                                   },
                                   "", "CELSIUS"));
        finishers_.push_back([name, &field, &text, opt, min, max] {
            if (opt->count() > 0) field = parse_celsius_list(name, text, min, max).value();
        });
    }

    // Buffers live in a deque so that the addresses CLI11 holds stay valid.
    std::string& buffer(std::string initial = {}) {
        Buffer& b = buffers_.emplace_back(Buffer{initial, initial});
        return b.text;
    }

    template <class T>
    CLI::Option* number(const std::string& name, T& field, const std::string& value_name,
                        const std::string& type, const std::string& help) {
        std::string& text = buffer(std::to_string(field));
        finishers_.push_back([&field, &text] { field = parse_decimal<T>(text).value(); });
        return app_.add_option(name, text, help)
            ->type_name(value_name)
            ->check(decimal_validator<T>(type))
            ->capture_default_str();
    }

    // With `gpu_label`, "GPU2" (as the device listing labels a GPU) is taken as 2.
    template <class T>
    CLI::Option* optional_number(const std::string& name, std::optional<T>& field,
                                 const std::string& value_name, const std::string& type,
                                 const std::string& help, bool gpu_label = false) {
        std::string& text = buffer();
        CLI::Option* opt = app_.add_option(name, text, help)->type_name(value_name);
        if (gpu_label) {
            opt->transform(CLI::Validator(
                [](std::string& value) -> std::string {
                    if (auto digits = gpu_label_digits(value)) value = std::string(*digits);
                    return {};
                },
                "", ""));
        }
        opt->check(decimal_validator<T>(type));
        finishers_.push_back([&field, &text, opt] {
            if (opt->count() > 0) field = parse_decimal<T>(text).value();
        });
        return opt;
    }

    CLI::Option* optional_text(const std::string& name, std::optional<std::string>& field,
                               const std::string& value_name, const std::string& help) {
        std::string& text = buffer();
        CLI::Option* opt = app_.add_option(name, text, help)->type_name(value_name);
        finishers_.push_back([&field, &text, opt] {
            if (opt->count() > 0) field = text;
        });
        return opt;
    }

    void choice(const std::string& name, const std::string& value_name,
                std::vector<std::string> choices, const std::string& initial,
                const std::string& help, std::function<void(const std::string&)> store) {
        std::string& text = buffer(initial);
        app_.add_option(name, text, help)
            ->type_name(value_name)
            ->check(choice_validator(std::move(choices)))
            ->capture_default_str();
        finishers_.push_back([&text, store = std::move(store)] { store(text); });
    }

    Cli cli_ = defaults();
    CLI::App app_;
    std::deque<Buffer> buffers_;
    std::map<std::string, const CLI::Option*, std::less<>> by_name_;
    std::vector<std::function<void()>> finishers_;
};

namespace {

// Two rules CLI11 does not enforce by itself: a flag takes no value
// ("--devfee-info=false" is refused rather than read as false), and a value
// that begins with "-" must be attached with "=" ("--cuda-device=-1"), so that
// a forgotten value is never mistaken for a negative number or the other way
// round. A lone "-" is such a value too.
void check_value_forms(const OptionSet& options, std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") return;
        if (!arg.starts_with("--")) continue;
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const CLI::Option* opt = options.find(name);
        if (opt == nullptr) continue;
        const bool takes_value = opt->get_expected_max() > 0;
        if (!takes_value && eq != std::string::npos)
            throw CLI::ArgumentMismatch(name + " takes no value");
        if (!takes_value || eq != std::string::npos || i + 1 >= args.size()) continue;
        const std::string& next = args[i + 1];
        if (next.empty() || next[0] != '-') continue;
        // CLI11 would take a following option name as this option's value.
        if (options.find(std::string_view(next).substr(0, next.find('='))) != nullptr)
            throw CLI::ArgumentMismatch::TypedAtLeast(name, 1, opt->get_type_name());
        throw CLI::ArgumentMismatch(fmt::format(
            "{}: a value beginning with '-' must be attached with '=' ({}={})", name, name, next));
    }
}

// "--name=value" of an option that takes a value, as the two arguments
// "--name" "value". CLI11 reads an empty attached value as no value at all and
// then takes the next argument instead, even an option; split apart, the value
// is always exactly the text after "=", the empty text included. The value
// forms are checked before this, so the split never hides a "-" value.
std::vector<std::string> split_attached_values(const OptionSet& options,
                                               std::span<const std::string> args) {
    std::vector<std::string> out;
    out.reserve(args.size() + 4);
    bool options_ended = false;
    for (const std::string& arg : args) {
        if (arg == "--") options_ended = true;
        const std::size_t eq = arg.find('=');
        const CLI::Option* opt = options_ended || !arg.starts_with("--") || eq == std::string::npos
                                     ? nullptr
                                     : options.find(std::string_view(arg).substr(0, eq));
        if (opt == nullptr || opt->get_expected_max() == 0) {
            out.push_back(arg);
            continue;
        }
        out.push_back(arg.substr(0, eq));
        out.push_back(arg.substr(eq + 1));
    }
    return out;
}

// The unexpected arguments `extras` (any order) as one error listing them in
// the order of `args`; `e` itself when they cannot all be found there (our
// own hints are such an error).
CLI::ExtrasError in_given_order(const CLI::ExtrasError& e, std::span<const std::string> args,
                                std::vector<std::string> extras) {
    if (extras.empty()) return e;
    std::vector<std::string> ordered;
    for (const std::string& arg : args) {
        const auto it = std::find(extras.begin(), extras.end(), arg);
        if (it == extras.end()) continue;
        ordered.push_back(arg);
        extras.erase(it);
    }
    if (!extras.empty()) return e;
    return CLI::ExtrasError(fmt::format("The following argument{} not expected: {}",
                                        ordered.size() > 1 ? "s were" : " was",
                                        fmt::join(ordered, " ")),
                            CLI::ExitCodes::ExtrasError);
}

} // namespace

CommandLineParser::CommandLineParser() : options_(std::make_unique<OptionSet>()) {}

CommandLineParser::~CommandLineParser() = default;

ParseOutcome CommandLineParser::parse(std::span<const std::string> args, std::ostream& out,
                                      std::ostream& err) {
    OptionSet& options = *options_;
    options.reset();
    ParseOutcome outcome = [&]() -> ParseOutcome {
        try {
            if (const auto hints = foreign_flag_hints(args))
                throw CLI::ExtrasError(*hints, CLI::ExitCodes::ExtrasError);
            check_value_forms(options, args);
            const std::vector<std::string> split = split_attached_values(options, args);
            // CLI11 takes the arguments last-first.
            options.app().parse(std::vector<std::string>(split.rbegin(), split.rend()));
            options.check_relations();
        } catch (const CLI::ExtrasError& e) {
            // CLI11 lists the unexpected arguments last-first; say them in
            // the order they were given.
            const CLI::ExtrasError ordered = in_given_order(e, args, options.app().remaining());
            options.app().exit(ordered, out, err);
            err.flush();
            return 2;
        } catch (const CLI::ParseError& e) {
            const int code = options.app().exit(e, out, err);
            out.flush();
            err.flush();
            return code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
        }
        return options.finish();
    }();
    options.reset();
    return outcome;
}

ParseOutcome parse_command_line(std::span<const std::string> args, std::ostream& out,
                                std::ostream& err) {
    return CommandLineParser().parse(args, out, err);
}

Cli parse_options(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    ParseOutcome outcome = parse_command_line(args, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&outcome)) {
        std::cout.flush();
        std::exit(*status);
    }
    return std::get<Cli>(std::move(outcome));
}

Result<void> check_common_options(const Cli& cli) {
    if (cli.cuda_nonces_per_thread == 0) return fail("--cuda-nonces-per-thread must be positive");
    if (cli.vesk_submit_timeout_ms == 0) return fail("--vesk-submit-timeout-ms must be positive");
    if (cli.vesk_max_job_age_seconds == 0)
        return fail("--vesk-max-job-age-seconds must be positive");
    if (cli.vesk_long_poll_wait_ms > MAX_LONG_POLL_WAIT_MS)
        return fail(
            fmt::format("--vesk-long-poll-wait-ms must be in [0, {}]", MAX_LONG_POLL_WAIT_MS));
    return {};
}

Result<std::optional<ApiServerConfig>> resolve_api_options(const Cli& cli) {
    // Without --api-bind nothing is served, and no token is looked at.
    if (!cli.api_bind) return std::optional<ApiServerConfig>();
    return std::optional<ApiServerConfig>(ZELK_TRY(api_server_config(
        {*cli.api_bind, cli.api_token, cli.api_token_file, cli.api_tls_cert, cli.api_tls_key})));
}

Result<void> check_offline_options(const Cli& cli) {
    if (cli.offline_probe_nonces > MAX_OFFLINE_PROBE_NONCES)
        return fail(
            fmt::format("--offline-probe-nonces is capped at {}", MAX_OFFLINE_PROBE_NONCES));
    if (cli.offline_benchmark_nonces != 0 && cli.offline_benchmark_repeats == 0)
        return fail("--offline-benchmark-repeats must be positive");
    return {};
}

} // namespace zelk
