#include "devfee/runtime.hpp"

#include "devfee/coordinator/mining_run.hpp"

namespace zelk {

Result<void> run_pool_mining(const Cli& cli, const FeePolicy& policy, bool color, LogLevel level) {
    MiningRun run(make_run_config(cli, policy, color, level));
    return run.run();
}

} // namespace zelk
