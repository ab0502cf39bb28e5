/*
 * Turns the command line into a run configuration, applies the sandbox settings and runs mining to
 * its end. A finished run maps to exit status 0, or EXIT_GPU_ABANDONED when GPU workers were left
 * behind.
 */
#include "devfee/runtime.hpp"

#include "devfee/coordinator/mining_run.hpp"

namespace zelk {

Result<int> run_pool_mining(const Cli& cli, std::optional<ApiServerConfig> api,
                            const FeePolicy& policy, bool color, LogLevel level,
                            const RunStops& stops, ConfigReload reload) {
    RunConfig config = make_run_config(cli, policy, color, level);
    reload.running = cli;
    config.reload = std::move(reload);
    config.api = std::move(api);
    ZELK_TRY(apply_sandbox_run_settings(config));
    MiningRun run(std::move(config), stops);
    ZELK_TRY(run.run());
    return run.abandoned_gpu_workers() ? EXIT_GPU_ABANDONED : 0;
}

} // namespace zelk
