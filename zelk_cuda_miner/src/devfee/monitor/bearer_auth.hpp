#pragma once
// Checking an Authorization header against the API token.

#include <string_view>

namespace zelk {

// True when `authorization` is "Bearer " (scheme in any case) followed by
// exactly `token`. The two tokens are compared through their SHA-256 digests
// with a constant-time comparison, so that neither the time taken nor an early
// exit tells a client how much of a guess was right, or how long the token is.
bool bearer_token_matches(std::string_view authorization, std::string_view token);

} // namespace zelk
