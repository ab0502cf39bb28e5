#pragma once
// TLS for the monitoring API: --api-tls-cert and --api-tls-key, PEM files read
// once at start-up and checked there (a certificate chain, a private key that
// matches it), so that a bad file stops the run before it mines.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "error.hpp"

namespace zelk {

struct ApiTls {
    std::string certificate_file; // as given, for messages
    std::string key_file;
    std::string certificate_pem; // the server's certificate, then its chain
    std::string key_pem;
};

// Reads both files and checks them by building a context from them.
Result<ApiTls> read_api_tls(const std::filesystem::path& certificate_file,
                            const std::filesystem::path& key_file);

// A server context of TLS 1.2 or later holding the certificate and key.
Result<std::unique_ptr<boost::asio::ssl::context>> api_tls_context(const ApiTls& tls);

} // namespace zelk
