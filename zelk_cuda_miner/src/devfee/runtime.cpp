#include "devfee/runtime.hpp"

#include "devfee/coordinator/run_setup.hpp"

namespace zelk {

Result<void> run_pool_mining(const Cli& cli, const FeePolicy& policy, bool color, LogLevel level) {
    return run_pool_mining_with(cli, policy, color, level, RunOverrides{});
}

} // namespace zelk
