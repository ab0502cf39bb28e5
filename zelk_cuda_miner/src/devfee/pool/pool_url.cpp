#include "devfee/pool/pool_url.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "ascii.hpp"
#include "devfee/support/curl_url.hpp"

namespace zelk {
namespace {

constexpr std::string_view EXAMPLE = "https://pool.example:443/zelk-rpc/";

} // namespace

Result<PoolUrl> parse_pool_url(std::string_view text) {
    if (text.empty())
        return fail(
            fmt::format("the pool URL is empty: give an https:// URL, such as {}", EXAMPLE));
    // The copy gives the libcurl call below a NUL-terminated string.
    const std::string copy(text);
    const std::size_t separator = copy.find("://");
    if (separator == std::string::npos) {
        // "host:port" or "host/path": most likely the pool's address without
        // its scheme.
        const bool looks_like_address =
            copy.find_first_of(" \t") == std::string::npos &&
            (copy.find(':') != std::string::npos || copy.find('.') != std::string::npos);
        if (looks_like_address)
            return fail(
                fmt::format("`{}` has no scheme: pool URLs are https:// URLs, such as https://{}{}",
                            copy, copy, copy.find('/') == std::string::npos ? "/zelk-rpc/" : ""));
        return fail(
            fmt::format("`{}` is not a URL: give an https:// URL, such as {}", copy, EXAMPLE));
    }
    const std::string scheme = ascii_lower(copy.substr(0, separator));
    const std::string rest = copy.substr(separator + 3);
    if (scheme == "http")
        return fail(fmt::format("`{}` is plain http, which would send the bearer token and the "
                                "shares in clear text: pools are reached over https:// only "
                                "(https://{})",
                                copy, rest));
    // Any scheme starting with "stratum", such as stratum+tcp, is refused here.
    if (scheme.starts_with("stratum"))
        return fail(fmt::format("`{}` is a stratum URL: this miner speaks JSON-RPC over "
                                "https:// only; ask the pool for its https:// endpoint",
                                copy));
    if (scheme != "https")
        return fail(fmt::format("`{}` has the scheme {}: pool URLs are https:// URLs, such as {}",
                                copy, copy.substr(0, separator), EXAMPLE));

    CurlUrl url(curl_url());
    // curl_url returns null only when it cannot allocate the handle.
    if (!url) return fail("out of memory");
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0);
        rc != CURLUE_OK)
        return fail(fmt::format("`{}` is not a valid URL ({}): give an https:// URL, such as {}",
                                copy, curl_url_strerror(rc), EXAMPLE));
    PoolUrl parts;
    // Stored in lowercase whatever case the text used.
    parts.scheme = "https";
    parts.host = url_part(url.get(), CURLUPART_HOST).value_or("");
    if (parts.host.empty())
        return fail(
            fmt::format("`{}` names no host: give an https:// URL, such as {}", copy, EXAMPLE));
    parts.port = url_part(url.get(), CURLUPART_PORT);
    return parts;
}

std::string pool_url_host(std::string_view text) {
    const Result<PoolUrl> url = parse_pool_url(text);
    if (!url) return std::string(text);
    return url->port ? url->host + ":" + *url->port : url->host;
}

} // namespace zelk
