#include "devfee/coordinator/run_config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "build_config.hpp"
#include "devfee/gpu/device_selection.hpp"
#include "integer_text.hpp"

namespace zelk {

RunConfig make_run_config(const Cli& cli, const FeePolicy& policy, bool color, LogLevel level) {
    RunConfig config;
    config.rpc = cli.rpc;
    config.rpc_backups = cli.rpc_backup;
    config.key = cli.key;
    config.coinbase = cli.coinbase;
    config.devices = device_selection_text(cli);
    config.nonces_per_thread = cli.cuda_nonces_per_thread;
    config.start_nonce = cli.mining_start_nonce;
    config.max_seconds = cli.max_seconds;
    config.hashrate_every = cli.hashrate_every;
    config.submit_timeout_ms = cli.vesk_submit_timeout_ms;
    config.max_job_age_seconds = cli.vesk_max_job_age_seconds;
    config.long_poll_wait_ms = cli.vesk_long_poll_wait_ms;
    config.rig_name = cli.rig_name;
    config.console = Console{color, level};
    config.policy = policy;
    config.temp_limit = cli.temp_limit;
    config.temp_resume = cli.temp_resume;
    config.gpu_fault = cli.gpu_fault;
    return config;
}

#if ZELK_SANDBOX_RUN_OVERRIDES
namespace {

// A positive number from the environment entry `name`, if it is set.
Result<std::optional<std::uint64_t>> positive_setting(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::optional<std::uint64_t>();
    const std::uint64_t value =
        ZELK_TRY_CONTEXT(parse_integer<std::uint64_t>(text, 10, PlusSign::Rejected), name);
    if (value == 0) return fail(fmt::format("{}: must be positive", name));
    return std::optional<std::uint64_t>(value);
}

} // namespace

Result<void> apply_sandbox_run_settings(RunConfig& config) {
    if (const auto seconds = ZELK_TRY(positive_setting("ZELK_SANDBOX_ROUND_DEADLINE_SECONDS")))
        config.round_deadline = std::chrono::seconds(*seconds);
    if (const auto nonces = ZELK_TRY(positive_setting("ZELK_SANDBOX_INITIAL_BATCH_NONCES")))
        config.initial_batch_size = *nonces;
    if (const auto seconds = ZELK_TRY(positive_setting("ZELK_SANDBOX_GPU_COOL_OFF_SECONDS")))
        config.first_cool_off = std::chrono::seconds(*seconds);
    return {};
}
#else
Result<void> apply_sandbox_run_settings(RunConfig&) { return {}; }
#endif

} // namespace zelk
