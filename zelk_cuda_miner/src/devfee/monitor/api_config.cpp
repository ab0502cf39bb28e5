/*
 * Turns the monitoring options into the server's configuration, stopping at the first error. The
 * token comes first because the endpoint check depends on it. Then the bind is resolved, then the
 * TLS pair is read.
 */
#include "devfee/monitor/api_config.hpp"

#include "devfee/monitor/api_token.hpp"

namespace zelk {

Result<ApiServerConfig> api_server_config(const ApiOptions& options) {
    ApiServerConfig config;
    config.bind = options.bind;
    if (options.token_file)
        config.token = ZELK_TRY(read_api_token_file(*options.token_file));
    else
        config.token = ZELK_TRY(api_token(options.token));
    config.endpoint = ZELK_TRY(api_endpoint(options.bind, config.token));
    if (options.tls_cert.has_value() != options.tls_key.has_value())
        return fail("--api-tls-cert and --api-tls-key go together");
    if (options.tls_cert) config.tls = ZELK_TRY(read_api_tls(*options.tls_cert, *options.tls_key));
    return config;
}

} // namespace zelk
