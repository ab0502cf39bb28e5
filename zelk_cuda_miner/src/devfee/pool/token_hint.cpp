/*
 * Builds the one-line advice shown when a pool refuses its token. The operator lane names --key
 * and ZELK_MINING_KEY; any other lane says there is nothing to set.
 */
#include "devfee/pool/token_hint.hpp"

#include <fmt/format.h>

#include "console/console_log.hpp"

namespace zelk {

std::string token_hint(Lane lane) {
    if (lane == Lane::Operator)
        return fmt::format("operator pool refused the bearer token{}set it with --key TOKEN or the "
                           "environment entry ZELK_MINING_KEY (--key wins)",
                           SEP);
    return fmt::format("developer pool refused the built-in developer token{}nothing to set here: "
                       "the developer endpoint and its token are pinned in the binary",
                       SEP);
}

} // namespace zelk
