/*
 * Compares the running configuration with a newly loaded one key by key, and sorts each differing
 * key into those a reload applies at once and those that wait for a restart. The operator pools
 * are first flattened into one view per slot, so that pool differences can be named by slot and
 * field. with_live_values then copies over the fields behind the live keys, and the two line
 * builders turn a ConfigChanges into log text.
 */
#include "devfee/coordinator/config_reload.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelk {
namespace {

// The settings of operator pool `slot` as a file would give them: its URL, and
// its own settings with the primary's token and coinbase where the command
// line or the file's first table gave them.
struct PoolView {
    std::string url;
    std::optional<std::string> key;
    std::optional<std::string> key_file;
    std::optional<std::string> coinbase;
    std::optional<std::string> ca_file;
    std::optional<std::string> pin_sha256;
    std::optional<std::string> proxy;
};

// The list always has one view more than there are backup URLs: slot 0 is the primary and slot n
// the n-th backup. A slot with no pool_settings entry gets default settings, so its fields compare
// as absent.
std::vector<PoolView> pools_of(const Cli& cli) {
    std::vector<PoolView> pools;
    for (std::size_t slot = 0; slot <= cli.rpc_backup.size(); ++slot) {
        const PoolSettings settings =
            slot < cli.pool_settings.size() ? cli.pool_settings[slot] : PoolSettings{};
        PoolView view{slot == 0 ? cli.rpc : cli.rpc_backup[slot - 1],
                      settings.key,
                      settings.key_file,
                      settings.coinbase,
                      settings.ca_file,
                      settings.pin_sha256,
                      settings.proxy};
        // The primary's key and coinbase always come from the top-level options, replacing
        // whatever pool_settings[0] holds for them.
        if (slot == 0) {
            view.key = cli.key;
            view.coinbase = cli.coinbase;
        }
        pools.push_back(std::move(view));
    }
    return pools;
}

// Appends the differing pool keys to `keys` in slot order, and within a slot in field order.
void pool_changes(const Cli& running, const Cli& next, std::vector<std::string>& keys) {
    const std::vector<PoolView> a = pools_of(running);
    const std::vector<PoolView> b = pools_of(next);
    for (std::size_t slot = 0; slot < std::max(a.size(), b.size()); ++slot) {
        // A slot present in only one list is named once as a whole, with no field keys: two
        // backups running and one in the file give "pool[2]".
        if (slot >= a.size() || slot >= b.size()) {
            keys.push_back(fmt::format("pool[{}]", slot));
            continue;
        }
        // `member` is a pointer to a PoolView member, so one lambda compares both the string and
        // the optional fields; an absent optional differs from any present value, an empty string
        // included.
        const auto field = [&](std::string_view name, auto member) {
            if (a[slot].*member != b[slot].*member)
                keys.push_back(fmt::format("pool[{}].{}", slot, name));
        };
        field("url", &PoolView::url);
        field("key", &PoolView::key);
        field("key_file", &PoolView::key_file);
        field("coinbase", &PoolView::coinbase);
        field("ca_file", &PoolView::ca_file);
        field("pin_sha256", &PoolView::pin_sha256);
        field("proxy", &PoolView::proxy);
    }
}

} // namespace

ConfigChanges config_changes(const Cli& running, const Cli& next) {
    ConfigChanges changes;
    // The pools first, as the live keys they are.
    pool_changes(running, next, changes.live);
    // The pools flag is read off `live` being non-empty, which holds only because pool_changes
    // runs before any other key is added; moving the other live checks above it would set the flag
    // for any live change.
    changes.pools = !changes.live.empty();
    // Records a differing live key and raises its flag; temp-limit and temp-resume share the heat
    // flag, so either one sets it.
    const auto live = [&](std::string_view key, bool differs, bool& flag) {
        if (!differs) return;
        changes.live.emplace_back(key);
        flag = true;
    };
    live("log-level", running.log_level != next.log_level, changes.log_level);
    live("temp-limit", running.temp_limit != next.temp_limit, changes.heat);
    live("temp-resume", running.temp_resume != next.temp_resume, changes.heat);

    const auto restart = [&](std::string_view key, bool differs) {
        if (differs) changes.restart.emplace_back(key);
    };
    restart("mine-pool", running.mine_pool != next.mine_pool);
    restart("devfee-info", running.devfee_info != next.devfee_info);
    restart("cuda-device", running.cuda_device != next.cuda_device);
    restart("cuda-devices", running.cuda_devices != next.cuda_devices);
    restart("list-cuda-devices", running.list_cuda_devices != next.list_cuda_devices);
    restart("cuda-nonces-per-thread",
            running.cuda_nonces_per_thread != next.cuda_nonces_per_thread);
    restart("mining-start-nonce", running.mining_start_nonce != next.mining_start_nonce);
    restart("max-seconds", running.max_seconds != next.max_seconds);
    restart("color", running.color != next.color);
    restart("hashrate-every", running.hashrate_every != next.hashrate_every);
    restart("vesk-submit-timeout-ms",
            running.vesk_submit_timeout_ms != next.vesk_submit_timeout_ms);
    restart("vesk-max-job-age-seconds",
            running.vesk_max_job_age_seconds != next.vesk_max_job_age_seconds);
    restart("vesk-long-poll-wait-ms",
            running.vesk_long_poll_wait_ms != next.vesk_long_poll_wait_ms);
    restart("offline-probe-nonces", running.offline_probe_nonces != next.offline_probe_nonces);
    restart("offline-benchmark-nonces",
            running.offline_benchmark_nonces != next.offline_benchmark_nonces);
    restart("offline-benchmark-warmups",
            running.offline_benchmark_warmups != next.offline_benchmark_warmups);
    restart("offline-benchmark-repeats",
            running.offline_benchmark_repeats != next.offline_benchmark_repeats);
    restart("api-bind", running.api_bind != next.api_bind);
    restart("api-token", running.api_token != next.api_token);
    restart("api-token-file", running.api_token_file != next.api_token_file);
    restart("api-tls-cert", running.api_tls_cert != next.api_tls_cert);
    restart("api-tls-key", running.api_tls_key != next.api_tls_key);
    restart("rig-name", running.rig_name != next.rig_name);
    restart("proxy", running.proxy != next.proxy);
    restart("gpu-fault", running.gpu_fault != next.gpu_fault);
    return changes;
}

// Takes `running` by value and overwrites only the fields behind the live keys, so every restart
// key keeps its running value. These assignments and the live checks in config_changes must name
// the same fields, or a key would be reported without being applied, or applied without being
// reported.
Cli with_live_values(Cli running, const Cli& next) {
    running.rpc = next.rpc;
    running.rpc_backup = next.rpc_backup;
    running.key = next.key;
    running.coinbase = next.coinbase;
    running.pool_settings = next.pool_settings;
    running.log_level = next.log_level;
    running.temp_limit = next.temp_limit;
    running.temp_resume = next.temp_resume;
    return running;
}

std::string reload_applied_line(const ConfigChanges& changes) {
    if (changes.live.empty()) return fmt::format("configuration reloaded{}nothing changed", SEP);
    return fmt::format("configuration reloaded{}changed: {}", SEP, fmt::join(changes.live, ", "));
}

// The verb and pronoun follow the count: one key gives "needs … kept as it was", any other count
// "need … kept as they were".
std::string reload_restart_line(const ConfigChanges& changes) {
    return fmt::format("configuration reload: {} need{} a restart{}kept as {} {}",
                       fmt::join(changes.restart, ", "), changes.restart.size() == 1 ? "s" : "",
                       SEP, changes.restart.size() == 1 ? "it" : "they",
                       changes.restart.size() == 1 ? "was" : "were");
}

} // namespace zelk
