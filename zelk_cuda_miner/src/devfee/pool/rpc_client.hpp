#pragma once
// The JSON-RPC 2.0 client of one pool lane: the lane's endpoint, its HTTPS
// transport (one reused connection, TLS always verified) and the two remote
// methods, every failure turned into an error whose full text the poller and
// the submitters classify.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "devfee/pool/https_transport.hpp"
#include "devfee/pool/json_rpc_codec.hpp"
#include "devfee/pool/lane_endpoint.hpp"
#include "devfee/pool/pool_template.hpp"
#include "error.hpp"
#include "u128.hpp"

namespace zelk {

// Which thread a client serves; it decides the client's total request timeout.
enum class RpcClientRole : std::uint8_t { TemplatePoller, ShareSubmitter };

inline constexpr std::chrono::milliseconds POLLER_CLIENT_TIMEOUT{45'000};
inline constexpr std::chrono::milliseconds REUSABLE_POLLER_CLIENT_TIMEOUT{2'000};
inline constexpr std::chrono::milliseconds SUBMITTER_CLIENT_TIMEOUT{30'000};

// A long-poll may take this much longer than the wait it asks for.
inline constexpr std::chrono::milliseconds LONG_POLL_GRACE{5'000};

// 45 s for a poller (2 s on a reusable-share endpoint), 30 s for a submitter.
std::chrono::milliseconds client_timeout(RpcClientRole role, const LaneEndpoint& endpoint);

class RpcClient {
public:
    // Fails with an error beginning "build HTTP client".
    static Result<RpcClient> build(LaneEndpoint endpoint, RpcClientRole role);

    const LaneEndpoint& endpoint() const { return endpoint_; }
    // The total timeout of a request that brings none of its own.
    std::chrono::milliseconds timeout() const { return timeout_; }
    const HttpsTransport& transport() const { return transport_; }

    // POSTs `body` to the lane URL and returns the response body of a 2xx
    // answer; `timeout` replaces the client's for this request. A stop
    // requested before or during the request abandons it at once with
    // "POST {url}: request abandoned: stopping".
    Result<std::string> post(const std::string& body,
                             std::optional<std::chrono::milliseconds> timeout,
                             std::stop_token stop = {});

private:
    RpcClient(LaneEndpoint endpoint, std::chrono::milliseconds timeout, HttpsTransport transport);

    LaneEndpoint endpoint_;
    std::chrono::milliseconds timeout_;
    HttpsTransport transport_;
};

// The request's own total timeout: none for wait 0, else wait + 5 s.
std::optional<std::chrono::milliseconds> template_request_timeout(std::uint64_t wait_ms);

// The template method: fetch, check, decode. `wait_ms` 0 asks for an
// immediate answer; otherwise the pool may hold the request that long. A stop
// requested through `stop` abandons the request at once (a template carries
// nothing that could be lost).
Result<PoolTemplate> get_block_template(RpcClient& client, std::uint64_t wait_ms,
                                        std::optional<std::string_view> current_template_id,
                                        std::stop_token stop = {});

// The submit method, with its own total timeout. A found share is given its
// full timeout: only `abandon` (the operator insisting on a stop during the
// last submissions) ends it early, with the abandoned error of post. The
// result string is discarded.
Result<void> submit_block(RpcClient& client, std::string_view template_id, u128 nonce,
                          std::chrono::milliseconds timeout, std::stop_token abandon = {});

} // namespace zelk
