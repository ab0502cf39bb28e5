#include "devfee/coordinator/run_config.hpp"

#include "devfee/gpu/device_selection.hpp"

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
    config.console = Console{color, level};
    config.policy = policy;
    return config;
}

} // namespace zelk
