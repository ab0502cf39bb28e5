/*
 * Runs one process: run() parses the options, records the colour choice and applies the common
 * checks, then takes the first selected mode among fee-policy printing, device listing, pool
 * mining and the offline diagnostics. Only pool mining has its API settings resolved and a signal
 * waiter started first, and only the offline modes get their extra checks. report_fatal_error
 * prints the ending error, plus an INFO line when cuda_error_hint supplies a remedy.
 */
#include "bin/program_entry.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "bin/offline_diagnostics.hpp"
#include "bin/options.hpp"
#include "bin/stop_signals.hpp"
#include "console/console_log.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "devfee/gpu/device_selection.hpp"
#include "devfee/runtime.hpp"

namespace zelk {
namespace {

// Writes the whole text to standard output. A listing that did not reach its
// reader is an error, not a success.
Result<void> write_stdout(std::string_view text, std::string_view what) {
    // Cleared first, so a failure that leaves errno untouched is reported as a short write and not
    // as a stale code from an earlier call.
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    if (written != text.size() || std::fflush(stdout) != 0) {
        // Saved before clearerr and the message formatting, so the reported cause is the one left
        // by fwrite or fflush.
        const int err = errno;
        // Resets stdout's error flag, so a later write is not judged by this failure.
        std::clearerr(stdout);
        return fail(fmt::format("write {} to standard output failed: {}", what,
                                err != 0 ? std::strerror(err) : "short write"));
    }
    return {};
}

} // namespace

void report_fatal_error(const Error& error) {
    print_fatal_error(error);
    if (const auto hint = cuda_error_hint(error))
        log_line(resolve_color(recorded_color_choice()), "INFO", LogColor::Yellow, *hint);
}

std::string format_fee_policy(const FeePolicy& policy) {
    std::string out;
    auto line = [&out](std::string_view key, std::string_view value) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    };
    line("product", PRODUCT_NAME);
    line("subtitle", PRODUCT_SUBTITLE);
    line("version", PROGRAM_VERSION);
    line("developer_fee_bps", fmt::format("{}", policy.fee_bps));
    line("developer_fee_percent",
         fmt::format("{}.{:02}", policy.fee_bps / 100, policy.fee_bps % 100));
    line("developer_payout", policy.developer_payout);
    line("developer_rpc", developer_rpc_url());
    line("developer_worker", DEVELOPER_WORKER_NAME);
    line("accounting", "successfully-completed GPU nonces (not shares or wall time)");
    line("schedule",
         fmt::format("D quantum, then {} equal O quanta, repeated", OPERATOR_PHASE_QUANTA));
    line("quantum_nonces", fmt::format("{}", FEE_QUANTUM_NONCES));
    line("short_session_policy", "front-loaded by at most one developer quantum");
    line("restart_policy", "every process begins with its developer quantum");
    line("unavailable_due_lane", "fail-closed (GPU waits; no lane substitution)");
    return out;
}

Result<int> run(int argc, const char* const* argv) {
    const Cli cli = parse_options(argc, argv);

    record_color_choice(cli.color);
    const bool color = resolve_color(cli.color);
    const LogLevel level = cli.log_level;

    // Turns a Result<void> into exit status 0 on success and passes an error through unchanged.
    const auto success = [](Result<void> outcome) -> Result<int> {
        ZELK_TRY(std::move(outcome));
        return 0;
    };
    // The common checks come before every mode, --devfee-info and device listing included.
    if (auto checked = check_common_options(cli); !checked) return fail(std::move(checked.error()));

    if (cli.devfee_info)
        return success(write_stdout(format_fee_policy(fee_policy()), "fee policy"));

    if (cli.list_cuda_devices) return success(list_devices());

    // Pool mining is chosen only when neither offline nonce count is set.
    if (cli.offline_probe_nonces == 0 && cli.offline_benchmark_nonces == 0) {
        Result<std::optional<ApiServerConfig>> api = resolve_api_options(cli);
        if (!api) return fail(std::move(api.error()));
        // Before the run starts any thread: SIGINT and SIGTERM become its
        // stops, SIGHUP a request to read the configuration file again.
        const RunStops stops;
        ConfigReload reload;
        // Shared between the signal waiter, which counts SIGHUPs, and the run that takes them up.
        reload.requests = std::make_shared<ReloadRequests>();
        if (cli.config)
            reload.reread = [args = std::vector<std::string>(argv + 1, argv + argc)] {
                return reread_configuration(args);
            };
        // The waiter lives until run_pool_mining returns and its destructor ends the thread;
        // `stops` is declared earlier, so it outlives the waiter.
        const StopSignals signals = ZELK_TRY(StopSignals::start(stops, reload.requests));
        return run_pool_mining(cli, std::move(*api), fee_policy(), color, level, stops,
                               std::move(reload));
    }

    if (auto checked = check_offline_options(cli); !checked)
        return fail(std::move(checked.error()));
    return success(run_offline(cli, color, level));
}

} // namespace zelk
