/*
 * Reduces a pool URL to host or host:port with libcurl's URL parser, for display in the monitoring
 * API.
 */
#include "devfee/monitor/pool_host.hpp"

#include "devfee/support/curl_url.hpp"

namespace zelk {

std::string api_pool_host(std::string_view url) {
    static constexpr const char* UNPARSABLE = "(unparsable URL)";
    const CurlUrl handle(curl_url());
    if (!handle) return UNPARSABLE;
    const std::string text(url);
    // These flags let a scheme libcurl does not support still parse, and let a URL without any
    // scheme parse too.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME) != CURLUE_OK)
        return UNPARSABLE;
    const auto host = url_part(handle.get(), CURLUPART_HOST);
    if (!host || host->empty()) return UNPARSABLE;
    // The port appears only when one is given: pool.test:3333 keeps ":3333", while a URL without a
    // port yields just its host.
    const auto port = url_part(handle.get(), CURLUPART_PORT);
    return port && !port->empty() ? *host + ":" + *port : *host;
}

} // namespace zelk
