/*
 * Loads the API's PEM certificate chain and private key from disk and proves them usable by
 * building a TLS server context from them, so a bad file fails read_api_tls at start-up rather
 * than at the first connection. read_file takes one file whole; read_api_tls fills an ApiTls with
 * both names and both texts and then builds a context from those texts, not from the files.
 */
#include "devfee/monitor/api_tls.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace zelk {
namespace {

// Reads in binary mode so the PEM text is kept byte for byte; `option` only names the flag in the
// error.
Result<std::string> read_file(const std::filesystem::path& path, std::string_view option) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // A file that cannot be opened, or a read that fails partway, gives an error naming the option
    // and the path; an empty file passes here and is left to the context check.
    if (!in || in.bad()) return fail(fmt::format("{} {}: cannot read it", option, path.string()));
    return text.str();
}

} // namespace

Result<ApiTls> read_api_tls(const std::filesystem::path& certificate_file,
                            const std::filesystem::path& key_file) {
    ApiTls tls;
    tls.certificate_file = certificate_file.string();
    tls.key_file = key_file.string();
    tls.certificate_pem = ZELK_TRY(read_file(certificate_file, "--api-tls-cert"));
    tls.key_pem = ZELK_TRY(read_file(key_file, "--api-tls-key"));
    // The context is built only as a check and then dropped: a chain or key that does not parse,
    // or a key that does not fit the certificate, fails here.
    ZELK_TRY(api_tls_context(tls));
    return tls;
}

Result<std::unique_ptr<boost::asio::ssl::context>> api_tls_context(const ApiTls& tls) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    // Turns off SSL 2, SSL 3, TLS 1.0 and TLS 1.1, leaving TLS 1.2 and later; single_dh_use asks
    // for fresh Diffie-Hellman keys for each handshake.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                         ec);
    if (ec) return fail(fmt::format("API TLS: {}", ec.message()));
    context->use_certificate_chain(boost::asio::buffer(tls.certificate_pem), ec);
    if (ec)
        return fail(fmt::format("--api-tls-cert {}: not a PEM certificate: {}",
                                tls.certificate_file, ec.message()));
    // Loaded after the chain, so OpenSSL can check the key against the certificate that was just
    // set.
    context->use_private_key(boost::asio::buffer(tls.key_pem), ssl::context::pem, ec);
    if (ec)
        return fail(fmt::format("--api-tls-key {}: not the PEM private key of the certificate: {}",
                                tls.key_file, ec.message()));
    return context;
}

} // namespace zelk
