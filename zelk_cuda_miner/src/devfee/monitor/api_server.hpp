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
// Slow or idle clients cannot hold it up: one thread collects the request
// heads of all accepted connections as they arrive, without waiting on any; a
// connection must deliver its whole head (at most API_MAX_REQUEST_HEAD_BYTES)
// within API_REQUEST_DEADLINE of its acceptance or is closed unanswered, and
// of more than API_MAX_WAITING_CONNECTIONS waiting the oldest are closed. Only
// complete heads reach the small fixed set of workers, one request per
// connection, and an answer must leave within API_RESPONSE_DEADLINE. Stopping
// wakes every wait at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devfee/monitor/api_bind.hpp"
#include "devfee/monitor/snapshot_cell.hpp"
#include "error.hpp"

namespace zelk {

inline constexpr std::size_t API_MAX_REQUEST_HEAD_BYTES = 8192;         // request line and headers
inline constexpr std::chrono::milliseconds API_REQUEST_DEADLINE{2000};  // from acceptance
inline constexpr std::chrono::milliseconds API_RESPONSE_DEADLINE{2000}; // from the first byte out
inline constexpr std::size_t API_WORKERS = 4;
inline constexpr std::size_t API_MAX_WAITING_CONNECTIONS = 128; // for their request head

struct ApiServerConfig {
    std::string bind;                 // the --api-bind text, ADDR:PORT
    std::optional<std::string> token; // none: no authorization asked (loopback only)
};

class ApiServer {
public:
    // Resolves and checks the bind (api_endpoint), binds it with address reuse,
    // and starts serving `cell`. The server owns its threads until stop().
    static Result<ApiServer> start(const ApiServerConfig& config,
                                   std::shared_ptr<const SnapshotCell> cell);

    ApiServer(ApiServer&&) noexcept;
    ApiServer& operator=(ApiServer&&) noexcept;
    ~ApiServer(); // stops

    // Closes the listening socket and every open connection, and joins the
    // server's threads. Prompt whatever the clients do; idempotent.
    void stop();

    // The bound address with the port actually chosen: "127.0.0.1:41234".
    [[nodiscard]] const std::string& address() const;
    // "http://127.0.0.1:41234/".
    [[nodiscard]] std::string url() const;

private:
    struct State;
    explicit ApiServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The console line a run prints once its server listens: "api listening on {url}".
std::string api_listening_message(const ApiServer& server);

} // namespace zelk
