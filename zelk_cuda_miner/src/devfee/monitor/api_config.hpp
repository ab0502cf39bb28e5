#pragma once
// The monitoring options resolved once, at start-up, into what the API server
// needs.

#include <optional>
#include <string>

#include "devfee/monitor/api_server.hpp"
#include "error.hpp"

namespace zelk {

// The monitoring options as given.
struct ApiOptions {
    std::string bind;                      // --api-bind
    std::optional<std::string> token;      // --api-token
    std::optional<std::string> token_file; // --api-token-file
    std::optional<std::string> tls_cert;   // --api-tls-cert
    std::optional<std::string> tls_key;    // --api-tls-key
};

// Everything the server needs, resolved once at start-up: the token from its
// file, else the option, else ZELK_API_TOKEN; the bind resolved and checked
// against the token (api_endpoint); the TLS files read and checked.
Result<ApiServerConfig> api_server_config(const ApiOptions& options);

} // namespace zelk
