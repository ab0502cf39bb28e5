#pragma once
// The start-up warning of a run without an operator pool: without --rpc the
// operator lane mines on the developer endpoint, so every nonce goes to the
// developer. Said once, at the normal log level, so that a service started
// before its pool was configured does not look healthy while earning nothing
// for its operator.

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The WARN message when the operator URL is the developer endpoint (the
// default of --rpc), else nothing.
std::optional<std::string> no_operator_pool_warning(std::string_view operator_url,
                                                    std::string_view developer_url);

} // namespace zelk
