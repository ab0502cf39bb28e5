#pragma once
// The monitoring API: a read-only HTTP server over the latest published
// RunSnapshot.
//
//   GET /                 the dashboard page (static: it holds no run data)
//   GET /api/v1/summary   the snapshot as JSON
//   GET /metrics          the snapshot in the Prometheus text format
//
// GET only (405 otherwise), 404 for any other path, 503 until the run has
// published a snapshot. With a token, every request but the page itself needs
// "Authorization: Bearer <token>" and gets a bare 401 without it, whatever its
// method or path; the page then asks the user for the token. Without a token,
// a request naming a foreign Host is refused (403, see request_host).
//
// With a token, more than AUTH_MAX_FAILURES failed authentications from one
// address within AUTH_FAILURE_WINDOW close that address out for AUTH_LOCKOUT:
// 429 with Retry-After for everything but the page (auth_limiter).
//
// Slow or idle clients cannot hold it up: one thread serves every connection
// without waiting on any; a connection must deliver its whole request (head
// at most API_MAX_REQUEST_HEAD_BYTES, and a body no larger) within
// API_REQUEST_DEADLINE of its acceptance or is closed unanswered, one request
// per connection, and an answer must leave within API_RESPONSE_DEADLINE. At
// most API_MAX_WAITING_CONNECTIONS wait for their request: a new connection
// then pushes out the oldest that has sent nothing, else the oldest that has
// sent part of its request; one whose request is complete is never pushed
// out (when every one is, the newcomer is closed). Stopping is prompt.
//
// With TLS (ApiServerConfig::tls) the same holds over TLS 1.2 or later, the
// handshake counted in the request's deadline.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devfee/monitor/api_bind.hpp"
#include "devfee/monitor/api_tls.hpp"
#include "devfee/monitor/snapshot_cell.hpp"
#include "error.hpp"

namespace zelk {

inline constexpr std::size_t API_MAX_REQUEST_HEAD_BYTES = 8192;         // request line and headers
inline constexpr std::chrono::milliseconds API_REQUEST_DEADLINE{2000};  // from acceptance
inline constexpr std::chrono::milliseconds API_RESPONSE_DEADLINE{2000}; // from the first byte out
inline constexpr std::size_t API_MAX_WAITING_CONNECTIONS = 128;         // for their request head

struct ApiServerConfig {
    ApiServerConfig() = default;
    ApiServerConfig(std::string bind_text, std::optional<std::string> bearer,
                    std::optional<ApiTls> tls_files = std::nullopt)
        : bind(std::move(bind_text)), token(std::move(bearer)), tls(std::move(tls_files)) {}

    std::string bind;                 // the --api-bind text, ADDR:PORT
    std::optional<std::string> token; // none: no authorization asked (loopback only)
    std::optional<ApiTls> tls{};      // none: plain HTTP
    // `bind` resolved and checked with `token` (api_server_config); when
    // absent, start does it.
    std::optional<ApiEndpoint> endpoint{};
};

// Called once, on the server's thread, if it stops accepting connections on
// its own (the text says why).
using ApiFailureHandler = std::function<void(const std::string& why)>;

class ApiServer {
public:
    // Resolves and checks the bind (api_endpoint), binds it with address reuse,
    // and starts serving `cell`. The server owns its threads until stop().
    static Result<ApiServer> start(const ApiServerConfig& config,
                                   std::shared_ptr<const SnapshotCell> cell,
                                   ApiFailureHandler on_failure = {});

    ApiServer(ApiServer&&) noexcept;
    ApiServer& operator=(ApiServer&&) noexcept;
    ~ApiServer(); // stops

    // Closes the listening socket and every open connection, and joins the
    // server's threads. Prompt whatever the clients do; idempotent.
    void stop();

    // The bound address with the port actually chosen: "127.0.0.1:41234".
    [[nodiscard]] const std::string& address() const;
    // "http://127.0.0.1:41234/", "https://..." with TLS.
    [[nodiscard]] std::string url() const;
    // Why it stopped accepting connections on its own, if it did.
    [[nodiscard]] std::optional<std::string> failure() const;

private:
    struct State;
    explicit ApiServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The console line a run prints once its server listens: "api listening on {url}".
std::string api_listening_message(const ApiServer& server);

} // namespace zelk
