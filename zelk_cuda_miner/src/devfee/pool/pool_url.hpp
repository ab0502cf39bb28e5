#pragma once
// What a pool URL must be before anything is sent to it: https, with a host.
// Shares and the bearer token never travel in clear text, and a URL that is no
// https URL at all (a bare host:port, another miner's stratum scheme, a typo)
// is refused with a hint at the form that works.

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zelk {

struct PoolUrl {
    std::string scheme; // always "https", lower case
    std::string host;
    std::optional<std::string> port; // only when the URL names one
};

// The URL's parts, or an error saying what is wrong and what would do, e.g.
// "`127.0.0.1:60655` has no scheme: pool URLs are https:// URLs, such as
// https://127.0.0.1:60655/zelk-rpc/".
Result<PoolUrl> parse_pool_url(std::string_view text);

// The host of a URL (with ":port" when it names one), for log lines; the
// text itself when it does not parse.
std::string pool_url_host(std::string_view text);

} // namespace zelk
