#include "devfee/runtime.hpp"

namespace zelk {

Result<void> run_pool_mining(const Cli&, const FeePolicy&, bool, LogLevel) {
    return fail("pool mining is not built yet");
}

} // namespace zelk
