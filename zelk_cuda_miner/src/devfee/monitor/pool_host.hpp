#pragma once
// The pool a lane talks to, as the monitoring API may show it.

#include <string>
#include <string_view>

namespace zelk {

// The host of `url`, with ":" and the port when the URL names one. Nothing
// else of the URL ever appears (not its user information, path, query or
// fragment, where a token may hide); a text that does not parse as a URL
// gives "(unparsable URL)" rather than itself.
std::string api_pool_host(std::string_view url);

} // namespace zelk
