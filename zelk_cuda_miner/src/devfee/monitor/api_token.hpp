#pragma once
// The monitoring API's bearer token: --api-token, else ZELK_API_TOKEN.

#include <optional>
#include <string>

#include "error.hpp"

namespace zelk {

// A non-empty --api-token value is the token; an empty one means no token (and
// the environment is not read); without --api-token, a non-empty
// `environment_value` (ZELK_API_TOKEN, null when unset) is the token. A token
// travels in an HTTP header, so it must be printable ASCII without spaces.
Result<std::optional<std::string>> resolve_api_token(const std::optional<std::string>& option,
                                                     const char* environment_value);

// The same, reading ZELK_API_TOKEN from the process environment.
Result<std::optional<std::string>> api_token(const std::optional<std::string>& option);

} // namespace zelk
