/*
 * Builds a lane's RPC client with a timeout chosen by its role, and routes both remote methods
 * through its single post. Each method encodes a request body, posts it over the lane's HTTPS
 * transport and decodes the 2xx body. Any transport or status error returns early through
 * ZELK_TRY. A per-request timeout, when given, replaces the client's default for that request
 * only.
 */
#include "devfee/pool/rpc_client.hpp"

#include <utility>

namespace zelk {

using std::chrono::milliseconds;

std::chrono::milliseconds client_timeout(RpcClientRole role, const LaneEndpoint& endpoint) {
    // A submitter's timeout does not depend on the endpoint; only pollers look at
    // reusable_share_endpoint.
    if (role == RpcClientRole::ShareSubmitter) return SUBMITTER_CLIENT_TIMEOUT;
    return endpoint.reusable_share_endpoint ? REUSABLE_POLLER_CLIENT_TIMEOUT
                                            : POLLER_CLIENT_TIMEOUT;
}

Result<RpcClient> RpcClient::build(LaneEndpoint endpoint, RpcClientRole role) {
    // The timeout and transport are built from endpoint before it is moved into the client, so
    // this order must stay.
    const milliseconds timeout = client_timeout(role, endpoint);
    auto transport =
        ZELK_TRY(HttpsTransport::build(endpoint.url, endpoint.bearer_token, endpoint.transport));
    return RpcClient(std::move(endpoint), timeout, std::move(transport));
}

RpcClient::RpcClient(LaneEndpoint endpoint, milliseconds timeout, HttpsTransport transport)
    : endpoint_(std::move(endpoint)), timeout_(timeout), transport_(std::move(transport)) {}

Result<std::string> RpcClient::post(const std::string& body, std::optional<milliseconds> timeout,
                                    std::stop_token stop) {
    return transport_.post(body, timeout.value_or(timeout_), std::move(stop));
}

std::optional<milliseconds> template_request_timeout(std::uint64_t wait_ms) {
    if (wait_ms == 0) return std::nullopt;
    // wait_ms / 1000 + 5 whole seconds and wait_ms % 1000 milliseconds; kept
    // in range for the largest waits.
    const std::uint64_t max_ms = static_cast<std::uint64_t>(milliseconds::max().count());
    const std::uint64_t grace = static_cast<std::uint64_t>(LONG_POLL_GRACE.count());
    // Saturates instead of overflowing: a wait within the grace of the largest count gives
    // milliseconds::max(). For example, wait_ms 2000 gives 7000 ms.
    return milliseconds(wait_ms > max_ms - grace ? max_ms : wait_ms + grace);
}

Result<PoolTemplate> get_block_template(RpcClient& client, std::uint64_t wait_ms,
                                        std::optional<std::string_view> current_template_id,
                                        std::stop_token stop) {
    const std::string body =
        template_request_body(client.endpoint().coinbase, wait_ms, current_template_id);
    const std::string text =
        ZELK_TRY(client.post(body, template_request_timeout(wait_ms), std::move(stop)));
    return template_from_response_body(text);
}

Result<void> submit_block(RpcClient& client, std::string_view template_id, u128 nonce,
                          std::chrono::milliseconds timeout, std::stop_token abandon) {
    const std::string text =
        ZELK_TRY(client.post(submit_request_body(template_id, nonce), timeout, std::move(abandon)));
    return submit_outcome_from_response_body(text);
}

} // namespace zelk
