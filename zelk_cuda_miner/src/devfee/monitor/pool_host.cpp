#include "devfee/monitor/pool_host.hpp"

#include <memory>

#include <curl/curl.h>

namespace zelk {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

} // namespace

std::string api_pool_host(std::string_view url) {
    static constexpr const char* UNPARSABLE = "(unparsable URL)";
    const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return UNPARSABLE;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME) != CURLUE_OK)
        return UNPARSABLE;
    const std::string host = url_part(handle.get(), CURLUPART_HOST);
    if (host.empty()) return UNPARSABLE;
    const std::string port = url_part(handle.get(), CURLUPART_PORT);
    return port.empty() ? host : host + ":" + port;
}

} // namespace zelk
