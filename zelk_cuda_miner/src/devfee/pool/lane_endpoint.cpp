/*
 * Parses URLs with libcurl's URL API to decide whether a pool URL is the pinned developer endpoint
 * that takes reusable shares and whether a proxy URL is acceptable, and builds a lane's endpoint
 * record. parse_url is the shared helper. developer_rpc_url supplies the pinned URL, which a build
 * option lets an environment variable re-port, and is_reusable_share_endpoint compares each URL's
 * host with that one.
 */
#include "devfee/pool/lane_endpoint.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ascii.hpp"
#include "build_config.hpp"
#include "devfee/support/curl_url.hpp"

namespace zelk {
namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string path;
    bool has_query = false;
    bool has_fragment = false;
};

// Returns nothing when libcurl refuses the text or gives no scheme or host. A URL without a path
// reports "/", and query and fragment are recorded only as present or absent.
std::optional<UrlParts> parse_url(std::string_view text, unsigned int flags = 0) {
    CurlUrl url(curl_url());
    if (!url) return std::nullopt;
    // curl_url_set needs a NUL-terminated string, which a string_view does not promise, so the
    // text is copied first.
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    parts.scheme = std::move(*scheme);
    parts.host = std::move(*host);
    parts.path = url_part(url.get(), CURLUPART_PATH).value_or("/");
    parts.has_query = url_part(url.get(), CURLUPART_QUERY).has_value();
    parts.has_fragment = url_part(url.get(), CURLUPART_FRAGMENT).has_value();
    return parts;
}

} // namespace

#if ZELK_SANDBOX_DEVELOPER_PORT_OVERRIDE
namespace {

// The pinned loopback URL with its port replaced by ZELK_SANDBOX_DEVELOPER_PORT
// when that holds a port number (1..65535, decimal digits only); otherwise the
// pinned URL unchanged. Read once.
std::string sandbox_developer_rpc_url() {
    const std::string pinned = build_config::developer_rpc_url;
    const char* text = std::getenv("ZELK_SANDBOX_DEVELOPER_PORT");
    if (text == nullptr || *text == '\0') return pinned;
    unsigned long port = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // The p - text >= 5 test refuses a sixth digit, so "123456" keeps the pinned URL, while
        // "65536" passes this loop and is refused by the range check below.
        if (*p < '0' || *p > '9' || p - text >= 5) return pinned;
        port = port * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (port == 0 || port > 65535) return pinned;
    // The build allows the override only for https://<loopback host>:<port>/zelk-rpc/.
    const auto host_start = pinned.find("://") + 3;
    const auto colon = pinned.find(':', host_start);
    const auto path = pinned.find('/', host_start);
    if (colon == std::string::npos || path == std::string::npos || colon > path) return pinned;
    return pinned.substr(0, colon + 1) + std::to_string(port) + pinned.substr(path);
}

} // namespace

std::string_view developer_rpc_url() {
    // A function-local static, so the environment is read once on first call, and later changes to
    // the variable have no effect.
    static const std::string url = sandbox_developer_rpc_url();
    return url;
}
#else
std::string_view developer_rpc_url() { return build_config::developer_rpc_url; }
#endif

bool is_reusable_share_endpoint(std::string_view url) {
    const auto parts = parse_url(url);
    // The pinned URL is parsed once. If it ever failed to parse, every URL would be judged not
    // reusable.
    static const auto pinned = parse_url(developer_rpc_url());
    if (!parts || !pinned) return false;
    if (!equal_ignoring_ascii_case(parts->scheme, "https")) return false;
    if (!equal_ignoring_ascii_case(parts->host, pinned->host)) return false;
    std::string_view path = parts->path;
    // Trailing slashes are stripped one at a time, so "/zelk-rpc", "/zelk-rpc/" and "/zelk-rpc///"
    // all match, but "/zelk-rpc/x" does not.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path != "/zelk-rpc") return false;
    return !parts->has_query && !parts->has_fragment;
}

std::optional<std::string> proxy_url_error(std::string_view url) {
    // libcurl's URL parser knows socks5h only as a proxy scheme.
    const auto parts = parse_url(url, CURLU_NON_SUPPORT_SCHEME);
    if (!parts || parts->host.empty())
        return "not a URL with a host (http://HOST:PORT, https://... or socks5h://...)";
    for (const std::string_view scheme : {"http", "https", "socks5h"})
        if (equal_ignoring_ascii_case(parts->scheme, scheme)) return std::nullopt;
    return "a proxy is http://, https:// or socks5h:// (socks5h: the proxy resolves the pool's "
           "name)";
}

LaneEndpoint make_lane_endpoint(std::string url, std::string coinbase,
                                std::optional<std::string> bearer_token,
                                std::chrono::milliseconds submit_timeout) {
    LaneEndpoint endpoint;
    // The flag is computed before url is moved into the endpoint, since the move leaves the
    // parameter unspecified.
    endpoint.reusable_share_endpoint = is_reusable_share_endpoint(url);
    endpoint.url = std::move(url);
    endpoint.coinbase = std::move(coinbase);
    endpoint.bearer_token = std::move(bearer_token);
    endpoint.submit_timeout = submit_timeout;
    return endpoint;
}

} // namespace zelk
