/*
 * Turns an argument list into a Cli record through CLI11. Every typed value is declared against a
 * text buffer, and decimal numbers are converted by this code rather than by CLI11. After a parse,
 * finisher closures copy the buffers into the record. CommandLineParser::parse rejects foreign
 * flags, checks value forms and splits "--name=value" before CLI11 runs. With --config it turns
 * the TOML file's top-level keys into arguments placed before the command line's, reparses the
 * merged list, then fills primary and backup pools from [[pool]] tables. --print-config renders
 * the result with each value's source, and the OptionSet is reset before and after every parse.
 */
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
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bin/foreign_flags.hpp"
#include "config/config_file.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/coordinator/gpu_health.hpp"
#include "devfee/gpu/gpu_label.hpp"
#include "devfee/monitor/api_bind.hpp"
#include "devfee/monitor/api_config.hpp"
#include "devfee/monitor/rig_name.hpp"
#include "devfee/pool/lane_endpoint.hpp"
#include "devfee/pool/pool_url.hpp"
#include "integer_text.hpp"

namespace zelk {
namespace {

// Changing the fee constant stops the build until the about text and the trailer are updated to
// match.
static_assert(DEVELOPER_FEE_BPS == 500, "the about text and help trailer state a 5% fee");

// The name, the subtitle and the fee, as the --help text opens.
std::string about_text() {
    // Integer division of basis points: 500 / 100 gives the 5 in "5% dev fee".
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
    // Base 10 only and a leading "+" is refused, so "0x10", "010" read as octal and "+5" cannot
    // slip through as other values.
    auto value = parse_integer<T>(text, 10, PlusSign::Rejected);
    if (!value) return std::nullopt;
    return *value;
}

// A comma list of decimal u32 values ("2" or "2,4"), none empty.
std::optional<std::vector<std::uint32_t>> parse_decimal_list(std::string_view text) {
    // Each comma-separated piece is parsed alone. Example: "2,4" yields 2, then the rest "4" has
    // no comma, so [2, 4] is returned. With "2," the second piece is the empty text, which must
    // parse as a decimal for the list to be accepted.
    std::vector<std::uint32_t> values;
    while (true) {
        // When no comma remains, find gives npos and substr(0, npos) takes the whole remaining
        // text as the last piece.
        const std::size_t comma = text.find(',');
        const auto value = parse_decimal<std::uint32_t>(text.substr(0, comma));
        if (!value) return std::nullopt;
        values.push_back(*value);
        if (comma == std::string_view::npos) return values;
        text.remove_prefix(comma + 1);
    }
}

// The type name ("u32", "i32", "u64") appears in the error text and in place of the value
// description.
template <class T> CLI::Validator decimal_validator(std::string type) {
    // An empty description keeps the value name alone in --help.
    return CLI::Validator(
        [type](std::string& text) -> std::string {
            // CLI11 treats an empty returned string as acceptance and any other string as the
            // error message.
            if (parse_decimal<T>(text)) return {};
            return fmt::format("Value {} is not a decimal {}", text, type);
        },
        "", type);
}

// The form of ADDR:PORT only; the address is resolved when the run starts.
CLI::Validator api_bind_validator() {
    // Only the syntax is checked here; parse_api_bind's error text becomes the usage error
    // verbatim.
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

// Proxies: http, https or socks5h URLs with a host.
CLI::Validator proxy_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return proxy_url_error(text).value_or(""); }, "",
        "URL");
}

// Matching is exact and case-sensitive: "Quiet" is refused with the list of accepted words.
CLI::Validator choice_validator(std::vector<std::string> choices) {
    return CLI::Validator(
        [choices](std::string& text) -> std::string {
            if (std::find(choices.begin(), choices.end(), text) != choices.end()) return {};
            return fmt::format("Value {} is not one of: {}", text, fmt::join(choices, ", "));
        },
        "", "choice");
}

// The choice validator has already limited the text to the four names, so the fallback is reached
// only for "normal".
LogLevel log_level_from(std::string_view text) {
    if (text == "quiet") return LogLevel::Quiet;
    if (text == "verbose") return LogLevel::Verbose;
    if (text == "debug") return LogLevel::Debug;
    return LogLevel::Normal;
}

// As with the log level, the fallback covers only the validated "auto".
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
    // Runs declare() once; the same CLI11 app and buffers are reused for every later parse after
    // reset().
    OptionSet() {
        app_.name(std::string(PROGRAM_NAME));
        app_.description(about_text());
        app_.footer(std::string(TRAILER));
        // Asking for the version ends the parse with CLI11's success code, which parse turns into
        // exit status 0.
        app_.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION),
                              "Print version and exit");
        auto formatter = std::make_shared<CLI::Formatter>();
        app_.formatter(formatter);
        // A usage error: the parser's diagnostic, then the usage line.
        app_.failure_message([formatter](const CLI::App* app, const CLI::Error& e) {
            return std::string(e.what()) + "\n" + formatter->make_usage(app, app->get_name()) +
                   "Run with --help for more information.\n";
        });
        // Must run before the name map is filled, because the loop below walks the options
        // declare() created.
        declare();
        // Both long and short names are stored with their dashes, so lookups take the argument
        // text as typed. emplace keeps the first option if two ever share a name.
        for (const CLI::Option* opt : app_.get_options()) {
            for (const std::string& name : opt->get_lnames())
                by_name_.emplace("--" + name, opt);
            for (const std::string& name : opt->get_snames())
                by_name_.emplace("-" + name, opt);
        }
    }

    CLI::App& app() { return app_; }
    const CLI::App& app() const { return app_; }

    // The option with this exact name ("--rpc", "-V"), or null.
    const CLI::Option* find(std::string_view name) const {
        // The std::less<> comparator lets a string_view be looked up without building a
        // std::string.
        const auto it = by_name_.find(name);
        return it == by_name_.end() ? nullptr : it->second;
    }

    // Whether the option takes a decimal number.
    bool is_number(const CLI::Option* opt) const { return numbers_.contains(opt); }
    // Whether the option takes one value per GPU as a comma list.
    bool is_per_gpu_list(const CLI::Option* opt) const { return per_gpu_lists_.contains(opt); }

    // Used before each parse, between the per-key checks of a configuration file, and after each
    // parse.
    void reset() {
        // Swapping with new values frees the old ones; plain assignment would
        // keep their capacity.
        Cli fresh = defaults();
        // cli_ itself keeps its address, so the references into it held by CLI11 (such as --rpc's)
        // and by the finishers stay valid.
        std::swap(cli_, fresh);
        // Copies the initial text into a temporary and swaps it in; the old text, possibly a
        // token, is released when the temporary dies.
        for (Buffer& b : buffers_)
            std::string(b.initial).swap(b.text);
        // Clears CLI11's per-option counts and results, so count() is 0 again until the next
        // parse.
        app_.clear();
    }

    // Leaves cli_ moved-from; a reset() must come before the record is used again, which parse
    // does right after.
    Cli finish() {
        for (auto& step : finishers_)
            step();
        return std::move(cli_);
    }

    // Runs the finishers and checks what no single option's validator can
    // (the temperature lists together): a usage error when they disagree.
    void check_relations() {
        // The finishers only assign from the buffers, so running them here and again in finish()
        // gives the same record.
        for (auto& step : finishers_)
            step();
        // Thrown as a CLI11 validation error so that parse reports it like any other usage error,
        // with exit status 2.
        if (const auto error = celsius_lists_error(cli_.temp_limit, cli_.temp_resume))
            throw CLI::ValidationError(*error);
    }

private:
    // `text` is what CLI11 writes into; `initial` is the value reset() restores, which is also the
    // default shown in --help.
    struct Buffer {
        std::string text;
        std::string initial;
    };

    // The default endpoint comes from developer_rpc_url(); capture_default_str on --rpc shows it
    // in --help.
    static Cli defaults() {
        Cli cli;
        cli.rpc = std::string(developer_rpc_url());
        return cli;
    }

    void declare() {
        // --rpc writes straight into cli_.rpc with no buffer; the pool URL validator runs on the
        // raw text.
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
        // An empty group hides the flag from --help while it is still accepted.
        app_.add_flag("--mine-pool", cli_.mine_pool,
                      "Accepted for command-line compatibility; pool mining is the default mode")
            ->group("");
        app_.add_flag("--devfee-info", cli_.devfee_info,
                      "Print the developer-fee policy and exit (no network, no CUDA)");
        // With gpu_label set, the listing's "GPU2" form is accepted and read as 2.
        CLI::Option* device =
            optional_number("--cuda-device", cli_.cuda_device, "INDEX", "i32",
                            "Select one CUDA device (backward-compatible shorthand)", true);
        CLI::Option* devices = optional_text(
            "--cuda-devices", cli_.cuda_devices, "LIST",
            "CUDA devices: `all` or a comma-separated list such as `0,1,3`. Defaults to all "
            "visible devices");
        // Giving both --cuda-device and --cuda-devices is a usage error; a configuration key for
        // one is dropped when the command line gives the other.
        device->excludes(devices);
        app_.add_flag("--list-cuda-devices", cli_.list_cuda_devices,
                      "List visible CUDA devices and exit");
        // Both one value for every GPU and a comma list with one value per GPU are accepted.
        number_list("--cuda-nonces-per-thread", cli_.cuda_nonces_per_thread,
                    "CUDA_NONCES_PER_THREAD", "u32",
                    "Sequential nonces handled by each CUDA thread (one value, or one per "
                    "selected GPU)");
        // Kept as text; its decimal or hexadecimal form is parsed when a run starts, not here.
        optional_text("--mining-start-nonce", cli_.mining_start_nonce, "NONCE",
                      "Mining cursor start in decimal or 0x-prefixed hexadecimal");
        number("--max-seconds", cli_.max_seconds, "MAX_SECONDS", "u64",
               "Stop after this many wall-clock seconds. Zero means no limit");
        // The choice is stored through the lambda, which captures `this` and so writes into the
        // current cli_.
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
        // A token and a token file together are refused, so the token comes from exactly one of
        // them or from the environment.
        api_token_file->excludes(api_token);
        CLI::Option* api_tls_cert =
            optional_text("--api-tls-cert", cli_.api_tls_cert, "FILE",
                          "Serve the API over HTTPS with this PEM certificate (chain)");
        CLI::Option* api_tls_key = optional_text("--api-tls-key", cli_.api_tls_key, "FILE",
                                                 "The PEM private key of --api-tls-cert");
        // Either TLS file alone is a usage error; the two are only valid as a pair.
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
        // The validator passes rig_name_error's text through; nullopt becomes the empty string,
        // which means the name is accepted.
        optional_text("--rig-name", cli_.rig_name, "NAME",
                      "Name of this rig in the monitoring API (the rig label of zelk_build_info). "
                      "Defaults to the host name")
            ->check(CLI::Validator(
                [](std::string& text) { return rig_name_error(text).value_or(""); }, "", "NAME"));
        // The command-line proxy is the fallback for all pools; a per-pool proxy from a [[pool]]
        // table is kept separately in PoolSettings.
        optional_text("--proxy", cli_.proxy, "URL",
                      "Proxy for every pool of both lanes (http://, https:// or socks5h://); "
                      "a pool's own proxy in the configuration file wins")
            ->check(proxy_validator());
        optional_text("--config", cli_.config, "FILE",
                      "Read options from this TOML file; the command line overrides it key by "
                      "key (see docs/configuration.md)");
        app_.add_flag("--print-config", cli_.print_config,
                      "Print the effective configuration as TOML, each value with its source "
                      "(secrets as <set>), and exit");
        // GPU protection.
        celsius_list("--temp-limit", cli_.temp_limit, TEMP_LIMIT_MIN, TEMP_LIMIT_MAX,
                     "Pause a GPU at or above this temperature (one value, or one per selected "
                     "GPU) until it is at or below --temp-resume");
        // The resume range stops one below the highest limit, so a resume value always leaves room
        // for a limit above it; celsius_lists_error checks the pair.
        celsius_list("--temp-resume", cli_.temp_resume, TEMP_RESUME_MIN, TEMP_LIMIT_MAX - 1,
                     "Resume a paused GPU at or below this temperature (one value, or one per "
                     "selected GPU). Defaults to 10 below --temp-limit");
        // Any value other than "quarantine" (only "exit" passes the validator) maps to Exit.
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
        // The validator parses with an empty option name only to decide validity. The finisher
        // parses the same text again under the real name, so .value() there cannot fail for a
        // validated value.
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
            // Only a given option replaces the field, so an absent list keeps the Cli default.
            if (opt->count() > 0) field = parse_celsius_list(name, text, min, max).value();
        });
    }

    // Buffers live in a deque so that the addresses CLI11 holds stay valid.
    std::string& buffer(std::string initial = {}) {
        // emplace_back on a deque never moves existing elements, so every reference returned
        // earlier, and held by CLI11 and the finishers, stays valid; a vector could reallocate.
        Buffer& b = buffers_.emplace_back(Buffer{initial, initial});
        return b.text;
    }

    template <class T>
    CLI::Option* number(const std::string& name, T& field, const std::string& value_name,
                        const std::string& type, const std::string& help) {
        // The buffer starts as the field's default in decimal. An option that is not given
        // therefore converts back to the same value, and --help shows that default.
        std::string& text = buffer(std::to_string(field));
        // This finisher runs whether or not the option was given; it relies on the buffer always
        // holding decimal text, either the default or a validated value.
        finishers_.push_back([&field, &text] { field = parse_decimal<T>(text).value(); });
        CLI::Option* opt = app_.add_option(name, text, help)
                               ->type_name(value_name)
                               ->check(decimal_validator<T>(type))
                               ->capture_default_str();
        numbers_.insert(opt);
        return opt;
    }

    // One decimal value for every GPU or a comma list with one per GPU. The
    // file gives it as an integer or a list of integers (per_gpu_lists_).
    CLI::Option* number_list(const std::string& name, std::vector<std::uint32_t>& field,
                             const std::string& value_name, const std::string& type,
                             const std::string& help) {
        // The default list is joined by commas, so {2, 4} starts the buffer as "2,4".
        std::string& text = buffer(fmt::format("{}", fmt::join(field, ",")));
        finishers_.push_back([&field, &text] { field = parse_decimal_list(text).value(); });
        CLI::Option* opt =
            app_.add_option(name, text, help)
                ->type_name(value_name)
                ->check(CLI::Validator(
                    [type](std::string& value) -> std::string {
                        if (parse_decimal_list(value)) return {};
                        // A value without a comma gets the singular message: "x" reads "is not a
                        // decimal u32", while "2,x" reads "is not a comma list of decimal u32".
                        if (value.find(',') == std::string::npos)
                            return fmt::format("Value {} is not a decimal {}", value, type);
                        return fmt::format("Value {} is not a comma list of decimal {}", value,
                                           type);
                    },
                    "", type))
                ->capture_default_str();
        // Marked as a number so a configuration file must give integers, and as a per-GPU list so
        // it may also give a list.
        numbers_.insert(opt);
        per_gpu_lists_.insert(opt);
        return opt;
    }

    // With `gpu_label`, "GPU2" (as the device listing labels a GPU) is taken as 2.
    template <class T>
    CLI::Option* optional_number(const std::string& name, std::optional<T>& field,
                                 const std::string& value_name, const std::string& type,
                                 const std::string& help, bool gpu_label = false) {
        std::string& text = buffer();
        CLI::Option* opt = app_.add_option(name, text, help)->type_name(value_name);
        if (gpu_label) {
            // Added before the decimal check, so the label is rewritten first. The transform
            // always accepts, leaving text it does not recognise for the decimal check to refuse.
            opt->transform(CLI::Validator(
                [](std::string& value) -> std::string {
                    if (auto digits = gpu_label_digits(value)) value = std::string(*digits);
                    return {};
                },
                "", ""));
        }
        opt->check(decimal_validator<T>(type));
        numbers_.insert(opt);
        finishers_.push_back([&field, &text, opt] {
            // The field stays nullopt unless the option was given.
            if (opt->count() > 0) field = parse_decimal<T>(text).value();
        });
        return opt;
    }

    CLI::Option* optional_text(const std::string& name, std::optional<std::string>& field,
                               const std::string& value_name, const std::string& help) {
        std::string& text = buffer();
        CLI::Option* opt = app_.add_option(name, text, help)->type_name(value_name);
        // A given empty value becomes an empty string, not nullopt.
        finishers_.push_back([&field, &text, opt] {
            if (opt->count() > 0) field = text;
        });
        return opt;
    }

    void choice(const std::string& name, const std::string& value_name,
                std::vector<std::string> choices, const std::string& initial,
                const std::string& help, std::function<void(const std::string&)> store) {
        // The buffer starts at the default word. The store callback runs on every finish, so the
        // default is written to the record too.
        std::string& text = buffer(initial);
        app_.add_option(name, text, help)
            ->type_name(value_name)
            ->check(choice_validator(std::move(choices)))
            ->capture_default_str();
        finishers_.push_back([&text, store = std::move(store)] { store(text); });
    }

    // Declared before app_ and the buffers, so the record exists before declare() binds references
    // into it.
    Cli cli_ = defaults();
    CLI::App app_;
    std::deque<Buffer> buffers_;
    // Keyed by the name with its dashes ("--rpc", "-V"), filled once by the constructor and kept
    // across reset().
    std::map<std::string, const CLI::Option*, std::less<>> by_name_;
    // Options whose configuration value must be a TOML integer and which --print-config writes
    // unquoted.
    std::set<const CLI::Option*> numbers_;
    std::set<const CLI::Option*> per_gpu_lists_;
    // Run in declaration order by check_relations and finish, each copying one buffer into cli_.
    std::vector<std::function<void()>> finishers_;
};

namespace {

// Two rules CLI11 does not enforce by itself: a flag takes no value
// ("--devfee-info=false" is refused rather than read as false), and a value
// that begins with "-" must be attached with "=" ("--cuda-device=-1"), so that
// a forgotten value is never mistaken for a negative number or the other way
// round. A lone "-" is such a value too.
void check_value_forms(const OptionSet& options, std::span<const std::string> args) {
    // Only long options are inspected, and checking stops at "--", after which every argument is
    // positional.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") return;
        if (!arg.starts_with("--")) continue;
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const CLI::Option* opt = options.find(name);
        if (opt == nullptr) continue;
        // A maximum of zero expected values is how a flag is recognised.
        const bool takes_value = opt->get_expected_max() > 0;
        if (!takes_value && eq != std::string::npos)
            throw CLI::ArgumentMismatch(name + " takes no value");
        // The last argument with no value after it is left to CLI11, which reports the missing
        // value itself.
        if (!takes_value || eq != std::string::npos || i + 1 >= args.size()) continue;
        const std::string& next = args[i + 1];
        if (next.empty() || next[0] != '-') continue;
        // CLI11 would take a following option name as this option's value.
        if (options.find(std::string_view(next).substr(0, next.find('='))) != nullptr)
            throw CLI::ArgumentMismatch::TypedAtLeast(name, 1, opt->get_type_name());
        // Example: "--cuda-device -1" is refused with the hint "--cuda-device=-1", because -1 is
        // no option name but starts with '-'.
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
    // Four extra slots are only a capacity guess for a few splits.
    out.reserve(args.size() + 4);
    bool options_ended = false;
    for (const std::string& arg : args) {
        // The "--" itself has no '=', so it passes through unchanged, as does everything after it.
        if (arg == "--") options_ended = true;
        const std::size_t eq = arg.find('=');
        const CLI::Option* opt = options_ended || !arg.starts_with("--") || eq == std::string::npos
                                     ? nullptr
                                     : options.find(std::string_view(arg).substr(0, eq));
        // Flags with '=' were already refused by check_value_forms; unknown names pass on whole
        // for CLI11 to report.
        if (opt == nullptr || opt->get_expected_max() == 0) {
            out.push_back(arg);
            continue;
        }
        // Splits at the first '=' only: "--rpc-backup=a=b" becomes "--rpc-backup" and "a=b", and
        // "--key=" becomes "--key" and "".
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
    // With no extras recorded, as for the foreign-flag hints thrown before parsing, the original
    // error is kept.
    if (extras.empty()) return e;
    std::vector<std::string> ordered;
    for (const std::string& arg : args) {
        // Each extra is consumed once, so a repeated argument is listed as often as CLI11 reported
        // it.
        const auto it = std::find(extras.begin(), extras.end(), arg);
        if (it == extras.end()) continue;
        ordered.push_back(arg);
        extras.erase(it);
    }
    if (!extras.empty()) return e;
    // Example: extras ["y", "x"] from arguments "x y" read "The following arguments were not
    // expected: x y".
    return CLI::ExtrasError(fmt::format("The following argument{} not expected: {}",
                                        ordered.size() > 1 ? "s were" : " was",
                                        fmt::join(ordered, " ")),
                            CLI::ExitCodes::ExtrasError);
}

// The options as parsed from `args`: value forms checked, attached values
// split, CLI11 run.
void parse_arguments(OptionSet& options, std::span<const std::string> args) {
    // Value forms are checked on the arguments as given, before splitting; after the split an
    // attached "-1" would look like a separate argument.
    check_value_forms(options, args);
    const std::vector<std::string> split = split_attached_values(options, args);
    // CLI11 takes the arguments last-first.
    options.app().parse(std::vector<std::string>(split.rbegin(), split.rend()));
}

// Empty for an option with only a short name, so such an option never enters `given` or the
// printed configuration.
std::string long_name(const CLI::Option* opt) {
    return opt->get_lnames().empty() ? std::string() : opt->get_lnames().front();
}

// Long options that are no keys of the configuration file.
bool is_command_line_only(std::string_view name) {
    // A configuration key with one of these names is refused, and --print-config leaves them out.
    return name == "help" || name == "version" || name == "config" || name == "print-config";
}

// The options that describe the operator pools, which [[pool]] tables give
// instead when a file has them.
bool is_pool_option(std::string_view name) {
    // A file with [[pool]] tables may not give these keys at top level; --print-config writes them
    // inside the pool tables instead.
    return name == "rpc" || name == "rpc-backup" || name == "key" || name == "coinbase";
}

// A configuration file in use, and what of it took effect.
struct ConfigUse {
    ConfigFile file;
    // Filled from the first parse of the command line alone, before any file key is merged.
    std::set<std::string, std::less<>> given;                // long names given on the command line
    // Records where each applied key sits, for --print-config sources and for check_file_values
    // errors.
    std::map<std::string, ConfigPosition, std::less<>> keys; // file keys not overridden

    [[noreturn]] void refuse(ConfigPosition at, std::string_view key,
                             std::string_view message) const {
        // Thrown as a validation error, so the caller reports it as a usage error with exit status
        // 2.
        throw CLI::ValidationError(config_error_text(file.path, at, key, message));
    }
    std::string source(ConfigPosition at) const {
        return fmt::format("file {}:{}:{}", file.path, at.line, at.column);
    }
    bool from_file_pools(std::size_t slot) const {
        // Slot 0 comes from the file unless --rpc is given. A backup slot comes from the file when
        // --rpc-backup is not given and the file has that many tables. Example: three tables and
        // no --rpc-backup give slots 1 and 2 from the file, slot 3 not.
        if (file.pools.empty()) return false;
        return slot == 0 ? !given.contains("rpc")
                         : !given.contains("rpc-backup") && slot < file.pools.size();
    }
};

// CLI11's text for a value error without the option name it starts with.
std::string without_option_name(std::string text, std::string_view name) {
    // Example: "--max-seconds: Value x is not a decimal u64" becomes "Value x is not a decimal
    // u64".
    const std::string prefix = fmt::format("--{}: ", name);
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return text;
}

// The arguments that the file's top-level keys stand for ("--name=value"),
// leaving out every option the command line gives (or one it excludes). Each
// key is checked alone first, so that a bad value is named by its place.
std::vector<std::string> file_arguments(OptionSet& options, ConfigUse& use) {
    std::vector<std::string> args;
    for (const ConfigEntry& entry : use.file.entries) {
        const std::string& key = entry.key;
        // Keys are long names without dashes, so the lookup adds them; a short-only option has no
        // key.
        const CLI::Option* opt = options.find("--" + key);
        if (opt == nullptr || is_command_line_only(key))
            use.refuse(entry.at, key, "unknown key (the keys are the long options' names)");
        const bool flag = opt->get_expected_max() == 0;
        // Only repeatable options (TakeAll, such as --rpc-backup) take a TOML list of separate
        // values.
        const bool many = opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
        const bool per_gpu = options.is_per_gpu_list(opt);
        if (entry.list && !many && !per_gpu)
            use.refuse(entry.at, key, "expected one value, not a list");
        // An empty list would give a per-GPU option no value at all, so it is refused; for a
        // repeatable option an empty list adds no argument.
        if (entry.list && per_gpu && entry.values.empty())
            use.refuse(entry.at, key, "expected one value or a list with one per GPU");
        std::vector<std::vector<std::string>> per_value;
        for (const ConfigScalar& value : entry.values) {
            // A flag wants a TOML boolean, an option in numbers_ wants an integer, and anything
            // else wants a string; an integer given as "5" in quotes is refused.
            const ConfigKind wanted = flag                     ? ConfigKind::Boolean
                                      : options.is_number(opt) ? ConfigKind::Integer
                                                               : ConfigKind::Text;
            if (value.kind != wanted)
                use.refuse(value.at, key,
                           wanted == ConfigKind::Boolean   ? "expected true or false"
                           : wanted == ConfigKind::Integer ? "expected an integer"
                                                           : "expected a string");
            // The value is attached with '=', so a file value beginning with '-' passes
            // check_value_forms.
            std::vector<std::string> one;
            if (!flag)
                one.push_back(fmt::format("--{}={}", key, value.text));
            else if (value.text == "true")
                one.push_back("--" + key);
            // Each value is parsed alone so that an error can be tied to its position in the file.
            // Resetting here also discards the previous key's trial parse.
            options.reset();
            try {
                parse_arguments(options, one);
            } catch (const CLI::ValidationError& e) {
                use.refuse(value.at, key, without_option_name(e.what(), key));
            } catch (const CLI::ConversionError& e) {
                use.refuse(value.at, key, without_option_name(e.what(), key));
            } catch (const CLI::ParseError&) {
                // Rules between options are checked on the whole.
            }
            per_value.push_back(std::move(one));
        }
        const auto overridden = [&] {
            if (use.given.contains(key)) return true;
            // A key also yields when the command line gives an option it excludes in either
            // direction. Example: api-token in the file is dropped when --api-token-file is on the
            // command line.
            return std::any_of(use.given.begin(), use.given.end(), [&](const std::string& name) {
                const CLI::Option* other = options.find("--" + name);
                return other != nullptr &&
                       (other->get_excludes().contains(const_cast<CLI::Option*>(opt)) ||
                        opt->get_excludes().contains(const_cast<CLI::Option*>(other)));
            });
        };
        if (overridden()) continue;
        // Only keys that take effect are recorded, so a dropped key never appears as a file
        // source.
        use.keys.emplace(key, entry.at);
        if (per_gpu) {
            // One value per GPU: the list as one comma list.
            std::vector<std::string> items;
            for (const ConfigScalar& value : entry.values)
                items.push_back(value.text);
            // Example: [2, 4] becomes "--cuda-nonces-per-thread=2,4". Each element was already
            // checked alone above as a decimal u32.
            args.push_back(fmt::format("--{}={}", key, fmt::join(items, ",")));
            continue;
        }
        for (auto& one : per_value)
            args.insert(args.end(), one.begin(), one.end());
    }
    return args;
}

// The [[pool]] tables into the operator pools of `cli`: the first is the
// primary (unless --rpc names another: its settings then do not follow a
// different URL), the rest are the backups (unless --rpc-backup gives them).
// --key and --coinbase override the primary's.
void apply_config_pools(Cli& cli, const ConfigUse& use) {
    const std::vector<ConfigPool>& pools = use.file.pools;
    if (pools.empty()) return;
    // Top-level rpc, rpc-backup, key or coinbase keys next to [[pool]] tables are refused, so
    // pools are configured in only one place.
    for (const ConfigEntry& entry : use.file.entries)
        if (is_pool_option(entry.key))
            use.refuse(entry.at, entry.key,
                       "this file gives its pools as [[pool]] tables: give it there");
    // Every table's URL and proxy is checked even when the command line overrides that slot, so a
    // bad file fails the same way either way.
    for (std::size_t i = 0; i < pools.size(); ++i)
        if (const Result<PoolUrl> url = parse_pool_url(pools[i].url.text); !url)
            use.refuse(pools[i].url.at, fmt::format("pool[{}].url", i), url.error().full_text());
    for (std::size_t i = 0; i < pools.size(); ++i)
        if (pools[i].proxy)
            if (const auto why = proxy_url_error(pools[i].proxy->text))
                use.refuse(pools[i].proxy->at, fmt::format("pool[{}].proxy", i), *why);
    const auto text = [](const std::optional<ConfigPoolValue>& v) {
        return v ? std::optional<std::string>(v->text) : std::nullopt;
    };
    const auto settings_of = [&](const ConfigPool& pool) {
        return PoolSettings{text(pool.key),     text(pool.key_file),   text(pool.coinbase),
                            text(pool.ca_file), text(pool.pin_sha256), text(pool.proxy)};
    };
    // Starts with one default entry for the primary, which stays default when --rpc overrides the
    // file's first table.
    std::vector<PoolSettings> settings(1);
    if (use.from_file_pools(0)) {
        PoolSettings first = settings_of(pools[0]);
        cli.rpc = pools[0].url.text;
        // A --key on the command line wins over the table's key, and the table's key_file is
        // dropped so it cannot replace that key.
        if (!use.given.contains("key"))
            cli.key = first.key;
        else
            first.key_file.reset();
        if (!use.given.contains("coinbase") && first.coinbase) cli.coinbase = *first.coinbase;
        // The primary's key and coinbase live in cli.key and cli.coinbase, so the settings entry
        // keeps neither.
        first.key.reset();
        first.coinbase.reset();
        settings[0] = std::move(first);
    }
    // When the file supplies backups, or a single table leaves nothing to back up and --rpc-backup
    // is absent, the backup list is rebuilt from the file alone.
    if (use.from_file_pools(1) || (pools.size() == 1 && !use.given.contains("rpc-backup")))
        cli.rpc_backup.clear();
    // Stops at the first slot the file does not supply: with --rpc-backup given,
    // from_file_pools(1) is false and no table is added.
    for (std::size_t i = 1; use.from_file_pools(i); ++i) {
        cli.rpc_backup.push_back(pools[i].url.text);
        settings.push_back(settings_of(pools[i]));
    }
    // Pads with default settings so there is exactly one entry per pool. Example: --rpc-backup a
    // --rpc-backup b with no usable tables gives 1 + 2 = 3 entries.
    settings.resize(1 + cli.rpc_backup.size());
    cli.pool_settings = std::move(settings);
}

// A value of the file that the checks after parsing refuse, named by its
// place ("--cuda-nonces-per-thread must be positive").
void check_file_values(const Cli& cli, const ConfigUse& use) {
    // When the check passes, or its message names no option, nothing is done here; the same check
    // also runs later in reread_configuration.
    const Result<void> checked = check_common_options(cli);
    if (checked) return;
    const std::string message = checked.error().full_text();
    if (!message.starts_with("--")) return;
    // Example: "--cuda-nonces-per-thread must be positive" gives "cuda-nonces-per-thread". With no
    // space, npos - 2 still makes substr take the whole rest.
    const std::string name = message.substr(2, message.find(' ') - 2);
    // Raised with the file position only when the value came from the file; a command-line value
    // is left to the later check.
    if (const auto it = use.keys.find(name); it != use.keys.end())
        use.refuse(it->second, name, message);
}

// The effective configuration as TOML that --config reads back: every key
// with its value, or commented out when it is not set or is a secret, and
// where the value came from.
class ConfigPrinter {
public:
    // Holds references only, so the printer must not outlive the options, the record or the
    // ConfigUse it reads.
    ConfigPrinter(const OptionSet& options, const Cli& cli, const ConfigUse& use)
        : options_(options), cli_(cli), use_(use) {}

    // Options are printed in declaration order. Short-only, command-line-only and pool options are
    // skipped, and the pools follow as [[pool]] tables.
    std::string print() {
        out_ = "# The effective configuration of brackwyn-zelk. After each value: where it came\n"
               "# from (default, option, file FILE:LINE:COLUMN or environment NAME). Secrets\n"
               "# show as <set>; --config reads this text back.\n";
        for (const CLI::Option* opt : options_.app().get_options()) {
            const std::string name = long_name(opt);
            if (name.empty() || is_command_line_only(name) || is_pool_option(name)) continue;
            top_level(opt, name);
        }
        pools();
        return std::move(out_);
    }

private:
    // The command line wins over the file, and the file over the default, matching the order in
    // which the values were merged.
    std::string source(std::string_view name) const {
        if (use_.given.contains(name)) return "option";
        if (const auto it = use_.keys.find(name); it != use_.keys.end())
            return use_.source(it->second);
        return "default";
    }

    // Two spaces before the '#' separate the value from its source comment.
    void line(std::string_view key, std::string_view value, std::string_view from) {
        out_ += fmt::format("{} = {}  # {}\n", key, value, from);
    }
    // Written commented out, so reading the text back never sets a secret to the literal "<set>".
    void secret(std::string_view key, std::string_view from) {
        out_ += fmt::format("# {} = <set>  # {}\n", key, from);
    }
    // Also commented out, so a read-back file leaves the option at its default.
    void unset(std::string_view key) { out_ += fmt::format("# {} is not set\n", key); }

    // A text value, or a secret when it is one.
    void text(std::string_view key, const std::string& value, bool is_secret,
              std::string_view from) {
        // An empty secret is printed as an empty string rather than as <set>.
        if (is_secret && !value.empty())
            secret(key, from);
        else
            line(key, toml_string(value), from);
    }

    void top_level(const CLI::Option* opt, const std::string& name) {
        const std::string from = source(name);
        // Flags print their presence from count(), so a flag the file set to true shows as true.
        if (opt->get_expected_max() == 0) {
            line(name, opt->count() > 0 ? "true" : "false", from);
            return;
        }
        std::string value;
        // A given option prints what was typed. An option that was not given prints its captured
        // default, which is empty for options declared without one.
        if (opt->count() > 0)
            value = opt->results().front();
        else
            value = opt->get_default_str();
        if (opt->count() == 0 && value.empty()) {
            // Mirrors the --api-token help: the environment token counts only when no token file
            // is given.
            if (name == "api-token" && !cli_.api_token_file)
                if (const char* env = std::getenv("ZELK_API_TOKEN"); env != nullptr && *env)
                    return secret(name, "environment ZELK_API_TOKEN");
            return unset(name);
        }
        // Example: "2,4" becomes "[2, 4]". Each insert adds one character, so the next search
        // starts two past the comma and skips the space just added.
        if (options_.is_per_gpu_list(opt) && value.find(',') != std::string::npos) {
            std::string list = value;
            for (std::size_t at = list.find(','); at != std::string::npos;
                 at = list.find(',', at + 2))
                list.insert(at + 1, " ");
            return line(name, fmt::format("[{}]", list), from);
        }
        if (options_.is_number(opt)) return line(name, value, from);
        // A proxy URL that carries credentials is printed as a secret; any other proxy is printed
        // in full.
        const bool is_secret =
            name == "api-token" || (name == "proxy" && proxy_has_credentials(value));
        text(name, value, is_secret, from);
    }

    void pools() {
        // Slot 0 is the primary and slot i the backup rpc_backup[i - 1], so there is one table per
        // pool in use.
        for (std::size_t slot = 0; slot <= cli_.rpc_backup.size(); ++slot) {
            const ConfigPool* pool = use_.from_file_pools(slot) ? &use_.file.pools[slot] : nullptr;
            // apply_config_pools sizes pool_settings to one per pool, so the default branch only
            // guards the index.
            const PoolSettings settings =
                slot < cli_.pool_settings.size() ? cli_.pool_settings[slot] : PoolSettings{};
            const auto from = [&](const std::optional<ConfigPoolValue>& value,
                                  std::string_view option) {
                // A table value is credited to the file unless the matching command-line option
                // replaced it.
                if (value && !use_.given.contains(option)) return use_.source(value->at);
                return source(option);
            };
            out_ += pool ? fmt::format("\n[[pool]]  # {}\n", use_.source(pool->at))
                         : std::string("\n[[pool]]\n");
            const std::string& url = slot == 0 ? cli_.rpc : cli_.rpc_backup[slot - 1];
            line("url", toml_string(url),
                 pool ? use_.source(pool->url.at) : source(slot == 0 ? "rpc" : "rpc-backup"));
            if (slot == 0) {
                // The primary's key is always printed as a secret. Without --key, a key file or a
                // file key, ZELK_MINING_KEY is reported when it is set and non-empty.
                if (cli_.key)
                    text("key", *cli_.key, true, from(pool ? pool->key : std::nullopt, "key"));
                else if (!settings.key_file)
                    if (const char* env = std::getenv("ZELK_MINING_KEY"); env != nullptr && *env)
                        secret("key", "environment ZELK_MINING_KEY");
                if (!cli_.coinbase.empty())
                    text("coinbase", cli_.coinbase, false,
                         from(pool ? pool->coinbase : std::nullopt, "coinbase"));
            } else if (pool) {
                if (pool->key) secret("key", use_.source(pool->key->at));
                if (pool->coinbase)
                    text("coinbase", pool->coinbase->text, false, use_.source(pool->coinbase->at));
            }
            // These settings come only from tables, so a pool that is not from the file prints
            // none of them.
            const auto own = [&](std::string_view key, const std::optional<ConfigPoolValue>& value,
                                 bool is_secret) {
                if (pool && value) text(key, value->text, is_secret, use_.source(value->at));
            };
            // The primary's key_file is printed only while it is still in its settings, which
            // apply_config_pools drops when --key is given.
            if (settings.key_file && pool) own("key_file", pool->key_file, false);
            if (pool) {
                own("ca_file", pool->ca_file, false);
                own("pin_sha256", pool->pin_sha256, false);
                own("proxy", pool->proxy, pool->proxy && proxy_has_credentials(pool->proxy->text));
            }
        }
    }

    const OptionSet& options_;
    const Cli& cli_;
    const ConfigUse& use_;
    std::string out_;
};

} // namespace

CommandLineParser::CommandLineParser() : options_(std::make_unique<OptionSet>()) {}

CommandLineParser::~CommandLineParser() = default;

ParseOutcome CommandLineParser::parse(std::span<const std::string> args, std::ostream& out,
                                      std::ostream& err) {
    OptionSet& options = *options_;
    // Clears anything left by an earlier parse on this parser before reading the new arguments.
    options.reset();
    // All work runs in the lambda so that every return path reaches the reset below.
    ParseOutcome outcome = [&]() -> ParseOutcome {
        try {
            // Flags that match no option of this program are caught first, with the hints text as
            // the error.
            if (const auto hints = foreign_flag_hints(args))
                throw CLI::ExtrasError(*hints, CLI::ExitCodes::ExtrasError);
            parse_arguments(options, args);
            ConfigUse use;
            // `given` records what the command line alone set, before the file is merged.
            for (const CLI::Option* opt : options.app().get_options())
                if (opt->count() > 0) use.given.insert(long_name(opt));
            const CLI::Option* config = options.find("--config");
            // Only the first --config value is read.
            if (config->count() > 0) {
                Result<ConfigFile> file = read_config_file(config->results().front());
                if (!file) throw CLI::ValidationError(file.error().full_text());
                use.file = std::move(*file);
                // The file's keys first, so that the command line's come last.
                std::vector<std::string> merged = file_arguments(options, use);
                // Keys the command line gives were already dropped from the file's list, and the
                // command line's own arguments are appended last.
                merged.insert(merged.end(), args.begin(), args.end());
                options.reset();
                parse_arguments(options, merged);
            }
            // Must come before finish(), which moves the record out.
            options.check_relations();
            Cli cli = options.finish();
            // Runs after finish() because it edits the finished record and relies on `given` from
            // the command line.
            apply_config_pools(cli, use);
            // Only a configuration file's values need naming by position; command-line values are
            // checked later.
            if (cli.config) check_file_values(cli, use);
            if (cli.print_config) {
                out << ConfigPrinter(options, cli, use).print();
                out.flush();
                // Printing the configuration ends the program like --help: status 0, no mining.
                return 0;
            }
            return cli;
        } catch (const CLI::ExtrasError& e) {
            // CLI11 lists the unexpected arguments last-first; say them in
            // the order they were given.
            const CLI::ExtrasError ordered = in_given_order(e, args, options.app().remaining());
            // CLI11 writes the error and usage text to `err`; usage errors always map to status 2.
            options.app().exit(ordered, out, err);
            err.flush();
            return 2;
        } catch (const CLI::ParseError& e) {
            const int code = options.app().exit(e, out, err);
            out.flush();
            err.flush();
            // --help and --version end the parse with CLI11's success code, which maps to status
            // 0; every other parse error maps to 2.
            return code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
        }
    }();
    // Frees what this parse stored, tokens included, so the parser holds nothing between calls.
    options.reset();
    return outcome;
}

ParseOutcome parse_command_line(std::span<const std::string> args, std::ostream& out,
                                std::ostream& err) {
    // A fresh parser per call, so no option state is shared between callers.
    return CommandLineParser().parse(args, out, err);
}

// Skips argv[0]. A status outcome ends the process: 0 after --help, --version or --print-config, 2
// after a usage error.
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

// Parses again with the output captured. Unlike the startup path, it also runs
// check_common_options, so a bad value is returned as an error rather than ending the process.
Result<Cli> reread_configuration(std::span<const std::string> args) {
    std::ostringstream out, err;
    ParseOutcome outcome = parse_command_line(args, out, err);
    if (Cli* cli = std::get_if<Cli>(&outcome)) {
        ZELK_TRY(check_common_options(*cli));
        return std::move(*cli);
    }
    // CLI11 writes errors to `err` and help or version text to `out`; the first line of whichever
    // holds text becomes the error, with a fixed message when both are empty.
    const std::string text = err.str().empty() ? out.str() : err.str();
    const std::string first = text.substr(0, text.find('\n'));
    return fail(first.empty() ? std::string("the configuration could not be read") : first);
}

Result<void> check_common_options(const Cli& cli) {
    // A zero anywhere in the per-GPU list is refused: [2, 0] fails although the first GPU's value
    // is valid.
    if (std::find(cli.cuda_nonces_per_thread.begin(), cli.cuda_nonces_per_thread.end(), 0u) !=
        cli.cuda_nonces_per_thread.end())
        return fail("--cuda-nonces-per-thread must be positive");
    if (cli.vesk_submit_timeout_ms == 0) return fail("--vesk-submit-timeout-ms must be positive");
    if (cli.vesk_max_job_age_seconds == 0)
        return fail("--vesk-max-job-age-seconds must be positive");
    if (cli.vesk_long_poll_wait_ms > MAX_LONG_POLL_WAIT_MS)
        return fail(
            fmt::format("--vesk-long-poll-wait-ms must be in [0, {}]", MAX_LONG_POLL_WAIT_MS));
    return {};
}

// The token options are only resolved when --api-bind is given.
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
    // The repeat count matters only when the benchmark runs. Requiring it to be positive then
    // keeps the benchmark from computing a median over no rates.
    if (cli.offline_benchmark_nonces != 0 && cli.offline_benchmark_repeats == 0)
        return fail("--offline-benchmark-repeats must be positive");
    return {};
}

} // namespace zelk
