#include "bin/offline_diagnostics.hpp"

namespace zelk {

Result<void> run_offline(const Cli&, bool, LogLevel) {
    return fail("offline diagnostics are not built yet");
}

} // namespace zelk
