#pragma once
// libcurl's URL parser (CURLU) with ownership: the one place the pool layer,
// the monitoring API and those above them take URLs apart.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace zelk {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; nullopt when the URL has no such part.
inline std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::string text(raw);
    curl_free(raw);
    return text;
}

} // namespace zelk
