/*
 * Builds the start-up warning given when the operator URL is the developer URL, compared without
 * regard to ASCII case.
 */
#include "devfee/coordinator/operator_pool_notice.hpp"

#include <fmt/format.h>

#include "ascii.hpp"
#include "console/console_log.hpp"

namespace zelk {

std::optional<std::string> no_operator_pool_warning(std::string_view operator_url,
                                                    std::string_view developer_url) {
    // Any other difference, even a trailing slash, counts as an operator pool.
    if (!equal_ignoring_ascii_case(operator_url, developer_url)) return std::nullopt;
    return fmt::format("no operator pool: all work goes to the developer pool{}give your pool's "
                       "https:// URL with --rpc",
                       SEP);
}

} // namespace zelk
