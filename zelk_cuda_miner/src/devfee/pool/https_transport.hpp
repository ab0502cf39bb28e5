#pragma once
// HTTPS POST of JSON bodies to one URL, through one libcurl easy handle driven
// by a multi handle of its own: connections persist between requests, TLS is
// always verified (against the system roots and the build's optional extra
// CA), the response body is capped, and a request can be abandoned from
// another thread through a stop token.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "devfee/pool/request_failure.hpp"
#include "error.hpp"

namespace zelk {

// How one pool is reached beyond its URL. The developer lane never has a CA
// file or a pin of its own: it trusts the system roots only.
struct TransportSettings {
    // A PEM bundle trusted for this pool in place of the system roots (and of
    // the build's extra CA): a pool behind a private CA is vouched for by that
    // CA alone, and no public CA can speak for its name.
    std::optional<std::string> ca_file;
    // The SHA-256 of the server's public key in base64; any other key is an
    // authentication failure, whatever CA signed it.
    std::optional<std::string> pin_sha256;
    // http://, https:// or socks5h://; it wins over libcurl's environment
    // (HTTPS_PROXY, ALL_PROXY and NO_PROXY), which applies without it.
    std::optional<std::string> proxy;

    friend bool operator==(const TransportSettings&, const TransportSettings&) = default;
};

// The largest response body a pool may send (1 MiB); a longer one is refused
// before any of it is parsed. A template answer is about 1 KB.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = 1 << 20;

class HttpsTransport {
public:
    // Sends Content-Type "application/json", and "Authorization: Bearer
    // <token>" when a token is given; no other header. Fails with an error
    // beginning "build HTTP client" (a CA file that holds no certificate too).
    static Result<HttpsTransport> build(std::string url,
                                        const std::optional<std::string>& bearer_token,
                                        const TransportSettings& settings = {});

    HttpsTransport(HttpsTransport&&) noexcept;
    HttpsTransport& operator=(HttpsTransport&&) noexcept;
    ~HttpsTransport();

    const std::string& url() const;
    // How many connections the requests so far have opened; one while the
    // pool keeps the connection alive between requests.
    std::size_t connections_opened() const;

    // POSTs `body` and returns the response body of a 2xx answer, within the
    // total `timeout`. A stop requested before or during the transfer ends it
    // at once with "POST {url}: request abandoned: stopping"; the connection
    // it used may be closed, the next request opens another.
    Result<std::string> post(const std::string& body, std::chrono::milliseconds timeout,
                             std::stop_token stop = {});
    // How the last post failed: Transport, Timeout or an HTTP status class
    // (never PoolAnswer); nullopt after a 2xx answer or before any post.
    std::optional<RequestFailure> last_failure() const;

private:
    struct Impl;
    explicit HttpsTransport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace zelk
