#pragma once
// The operator lane's bearer token: --key, else ZELK_MINING_KEY.

#include <optional>
#include <string>

#include "error.hpp"

namespace zelk {

// A non-empty --key value is the token; an empty --key means no token (and the
// environment is not read); without --key, a non-empty `environment_value`
// (ZELK_MINING_KEY, null when unset) is the token, and it must be UTF-8.
Result<std::optional<std::string>> resolve_operator_token(const std::optional<std::string>& key,
                                                          const char* environment_value);

// The same, reading ZELK_MINING_KEY from the process environment.
Result<std::optional<std::string>> operator_token(const std::optional<std::string>& key);

} // namespace zelk
