/*
 * Turns the parsed command line into a RunConfig, resolves each operator pool's endpoint (token,
 * coinbase, certificate settings and proxy) from per-pool settings with fallbacks to the primary's
 * and the global ones, and, in sandbox builds only, lets environment entries replace a few timing
 * and size settings. Token resolution reads key files and ZELK_MINING_KEY, so failures come back
 * as errors rather than as an empty token.
 */
#include "devfee/coordinator/run_config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "build_config.hpp"
#include "devfee/coordinator/operator_token.hpp"
#include "devfee/gpu/device_selection.hpp"
#include "devfee/support/private_file.hpp"
#include "integer_text.hpp"
#include "utf8_text.hpp"

namespace zelk {

// Copies the options field by field; the test-only settings keep their defaults.
RunConfig make_run_config(const Cli& cli, const FeePolicy& policy, bool color, LogLevel level) {
    RunConfig config;
    config.rpc = cli.rpc;
    config.rpc_backups = cli.rpc_backup;
    config.key = cli.key;
    config.coinbase = cli.coinbase;
    config.pool_settings = cli.pool_settings;
    config.proxy = cli.proxy;
    config.devices = device_selection_text(cli);
    config.nonces_per_thread = cli.cuda_nonces_per_thread;
    config.start_nonce = cli.mining_start_nonce;
    config.max_seconds = cli.max_seconds;
    config.hashrate_every = cli.hashrate_every;
    config.submit_timeout_ms = cli.vesk_submit_timeout_ms;
    config.max_job_age_seconds = cli.vesk_max_job_age_seconds;
    config.long_poll_wait_ms = cli.vesk_long_poll_wait_ms;
    config.rig_name = cli.rig_name;
    // The console is built from the resolved colour and log level passed in, not from the raw
    // option.
    config.console = Console{color, level};
    config.policy = policy;
    config.temp_limit = cli.temp_limit;
    config.temp_resume = cli.temp_resume;
    config.gpu_fault = cli.gpu_fault;
    // The whole command line is kept as the starting point over which later reloads apply their
    // values.
    config.reload.running = cli;
    return config;
}

namespace {

// The token of the pool `slot` from its own settings, or nothing when it has none.
Result<std::optional<std::string>> own_token(const PoolSettings& settings, std::size_t slot) {
    // An explicit key wins over key_file even when empty, and an empty key yields no token; in the
    // endpoint loop this means a backup with an empty key gets no token instead of inheriting the
    // primary's.
    if (settings.key) {
        if (settings.key->empty()) return std::optional<std::string>();
        return std::optional<std::string>(*settings.key);
    }
    if (!settings.key_file) return std::optional<std::string>();
    // For example, slot 2 gives "pool[2].key_file", which names the pool in the read and UTF-8
    // errors.
    const std::string label = fmt::format("pool[{}].key_file", slot);
    std::string token = ZELK_TRY(read_secret_file(*settings.key_file, label));
    if (!is_valid_utf8(token))
        return fail(fmt::format("{} {}: the token must be UTF-8", label, *settings.key_file));
    return std::optional<std::string>(std::move(token));
}

} // namespace

Result<std::vector<LaneEndpoint>>
operator_pool_endpoints(const RunConfig& config, std::chrono::milliseconds submit_timeout) {
    // Slots without a [[pool]] table get default settings, so they inherit the primary's token and
    // coinbase and the global proxy.
    const auto settings_of = [&](std::size_t slot) {
        return slot < config.pool_settings.size() ? config.pool_settings[slot] : PoolSettings{};
    };
    // The primary's token: --key (or the file's key), else its key_file, else
    // ZELK_MINING_KEY.
    std::optional<std::string> primary_token;
    // Slot 0's key_file is read only when config.key is absent; otherwise operator_token decides
    // from config.key.
    if (!config.key && settings_of(0).key_file)
        primary_token = ZELK_TRY(own_token(settings_of(0), 0));
    else
        primary_token = ZELK_TRY(operator_token(config.key));
    std::vector<LaneEndpoint> endpoints;
    // The bound is inclusive: with two backups there are three endpoints, slot 0 from rpc and
    // slots 1 and 2 from rpc_backups[0] and [1].
    for (std::size_t slot = 0; slot <= config.rpc_backups.size(); ++slot) {
        const PoolSettings settings = settings_of(slot);
        std::optional<std::string> token = primary_token;
        // Slot 0 is skipped here because its token was resolved above.
        if (slot > 0 && (settings.key || settings.key_file))
            token = ZELK_TRY(own_token(settings, slot));
        LaneEndpoint endpoint = make_lane_endpoint(
            slot == 0 ? config.rpc : config.rpc_backups[slot - 1],
            settings.coinbase.value_or(config.coinbase), std::move(token), submit_timeout);
        // The CA file and pin come only from the pool's own settings; the proxy falls back to the
        // global one.
        endpoint.transport = {settings.ca_file, settings.pin_sha256,
                              settings.proxy ? settings.proxy : config.proxy};
        endpoints.push_back(std::move(endpoint));
    }
    return endpoints;
}

#if ZELK_SANDBOX_RUN_OVERRIDES
namespace {

// A positive number from the environment entry `name`, if it is set.
Result<std::optional<std::uint64_t>> positive_setting(const char* name) {
    // Unset gives nothing; a set entry must parse as base-10 without a plus sign, and a parse
    // error carries the entry's name.
    const char* text = std::getenv(name);
    if (text == nullptr) return std::optional<std::uint64_t>();
    const std::uint64_t value =
        ZELK_TRY_CONTEXT(parse_integer<std::uint64_t>(text, 10, PlusSign::Rejected), name);
    if (value == 0) return fail(fmt::format("{}: must be positive", name));
    return std::optional<std::uint64_t>(value);
}

// A failover time from the environment entry `name`, if it is set: whole
// seconds, at most a day (the rules add it to clock readings).
Result<std::optional<std::chrono::seconds>> failover_seconds(const char* name) {
    // The cap keeps the value small enough to add to clock readings; 90000 fails with "at most
    // 86400".
    constexpr std::uint64_t DAY = 86'400;
    const auto value = ZELK_TRY(positive_setting(name));
    if (!value) return std::optional<std::chrono::seconds>();
    if (*value > DAY) return fail(fmt::format("{}: at most {}", name, DAY));
    return std::optional<std::chrono::seconds>(std::chrono::seconds(*value));
}

} // namespace

Result<void> apply_sandbox_run_settings(RunConfig& config) {
    // Each entry is applied as soon as it parses, so a later failure returns an error while
    // earlier replacements remain in config.
    if (const auto seconds = ZELK_TRY(positive_setting("ZELK_SANDBOX_ROUND_DEADLINE_SECONDS")))
        config.round_deadline = std::chrono::seconds(*seconds);
    if (const auto nonces = ZELK_TRY(positive_setting("ZELK_SANDBOX_INITIAL_BATCH_NONCES")))
        config.initial_batch_size = *nonces;
    if (const auto s = ZELK_TRY(failover_seconds("ZELK_SANDBOX_FAILOVER_NO_WORK_SECONDS")))
        config.failover_times.no_work_limit = *s;
    if (const auto s = ZELK_TRY(failover_seconds("ZELK_SANDBOX_FAILOVER_PROBE_SECONDS")))
        config.failover_times.probe_every = *s;
    if (const auto seconds = ZELK_TRY(positive_setting("ZELK_SANDBOX_GPU_COOL_OFF_SECONDS")))
        config.first_cool_off = std::chrono::seconds(*seconds);
    if (const auto nonces = ZELK_TRY(positive_setting("ZELK_SANDBOX_FEE_QUANTUM_NONCES")))
        config.fee_quantum = *nonces;
    return {};
}
#else
// The environment is not read at all here.
Result<void> apply_sandbox_run_settings(RunConfig&) { return {}; }
#endif

} // namespace zelk
