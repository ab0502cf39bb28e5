/*
 * Performs one blocking HTTP request with libcurl and returns the status, the raw header block and
 * the body as strings. header_value then looks up a single header in that raw block. request fills
 * a Reply through append_to_string, which libcurl calls for each chunk of header or body data, so
 * nothing is parsed on the way in. A failed transfer shows only in Reply::error.
 */
#pragma once
// One HTTP request through libcurl, for tests of the program's HTTP server:
// a generous timeout, never through a proxy, the status, headers and body
// kept as they came.

#include <curl/curl.h>

#include <cctype>
#include <string>
#include <vector>

namespace zelk::test {

struct Reply {
    // Stays 0 when no response arrived.
    long status = 0;
    std::string headers;
    std::string body;
    std::string error; // libcurl's, when the request failed
};

inline std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* out) {
    // Returning fewer bytes than size * count would make libcurl abort the transfer with a write
    // error.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One request with a generous timeout; never through a proxy.
inline Reply request(const std::string& url, const std::string& method = "GET",
                     const std::vector<std::string>& headers = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    curl_slist* list = nullptr;
    for (const std::string& h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Sends the URL's path unchanged, so "/../" segments reach the server instead of being
    // resolved by libcurl.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        // POST always sends the fixed body "x=1". Any method other than HEAD, GET or POST goes out
        // as a custom verb with no body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "x=1");
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    // Read even after a failure, so a partial exchange still reports the code that was received.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

inline std::string header_value(const Reply& reply, const std::string& name) {
    const std::string lower_headers = [&] {
        std::string s = reply.headers;
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }();
    // The leading "\r\n" matches the name only at the start of a header line, never inside another
    // header's name. For example, "Content-Type" becomes "\r\ncontent-type: ".
    std::string key = "\r\n" + name + ": ";
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower_headers.find(key);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + key.size();
    // Cut from the original text, so the value keeps its case; lowercasing left every offset
    // unchanged.
    return reply.headers.substr(begin, reply.headers.find("\r\n", begin) - begin);
}

} // namespace zelk::test
