/*
 * Runs the monitoring HTTP or HTTPS server on one background thread with a single-threaded io
 * context. The acceptor admits connections, and each one becomes a Session that reads one request
 * under a deadline, answers it through the shared Responder, and closes. Sessions still waiting
 * for their request sit in a shared list in acceptance order, and when that list is full a
 * newcomer pushes one out. A failure that ends accepting is stored behind a mutex and passed to
 * the failure handler.
 */
#include "devfee/monitor/api_server.hpp"

#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "devfee/monitor/auth_limiter.hpp"
#include "devfee/monitor/bearer_auth.hpp"
#include "devfee/monitor/dashboard_page.hpp"
#include "devfee/monitor/metrics_text.hpp"
#include "devfee/monitor/request_host.hpp"
#include "devfee/monitor/summary_json.hpp"

namespace zelk {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view SUMMARY_PATH = "/api/v1/summary";
constexpr std::string_view METRICS_PATH = "/metrics";

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// Every client is keyed as a 16-byte IPv6 address, with IPv4 ones in mapped form, so the limiter
// sees a single form. On error, the default endpoint's address is used.
ClientAddress client_address(const tcp::socket& socket) {
    boost::system::error_code ec;
    const net::ip::address a = socket.remote_endpoint(ec).address();
    const net::ip::address_v6 v6 =
        a.is_v4() ? net::ip::make_address_v6(net::ip::v4_mapped, a.to_v4()) : a.to_v6();
    return v6.to_bytes();
}

// The answer to one complete request.
struct Responder {
    std::optional<std::string> token;
    std::string bind_name; // the host name of --api-bind, when it named one
    std::shared_ptr<const SnapshotCell> cell;
    std::string content_security_policy;
    AuthFailureLimiter limiter;

    // The first check that applies decides. Without a token, a non-local Host header gets 403. The
    // dashboard at / is served before any token check. With a token, a locked-out client gets 429
    // before its token is compared, and a wrong token records a failure and gets 401. Then come
    // method, path and snapshot. So with a token, GET / needs no Authorization but GET /metrics
    // does.
    Response operator()(const Request& req, const ClientAddress& client) {
        Response res{http::status::ok, req.version()};
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        const std::string_view target = view(req.target());
        // The query is dropped before matching, so "/metrics?x=1" matches METRICS_PATH.
        const std::string_view path = target.substr(0, target.find('?'));
        if (!token && !is_local_request_host(view(req[http::field::host]), bind_name)) {
            res.result(http::status::forbidden);
        } else if (req.method() == http::verb::get && path == "/") {
            res.set("Content-Security-Policy", content_security_policy);
            res.set("Referrer-Policy", "no-referrer");
            res.set(http::field::content_type, "text/html; charset=utf-8");
            res.body() = dashboard_page();
        } else if (const auto wait =
                       token ? limiter.locked_out(client, AuthFailureLimiter::Clock::now())
                             : std::nullopt) {
            res.result(http::status::too_many_requests);
            res.set(http::field::retry_after, std::to_string(wait->count()));
        } else if (token && !bearer_token_matches(view(req[http::field::authorization]), *token)) {
            limiter.record_failure(client, AuthFailureLimiter::Clock::now());
            res.result(http::status::unauthorized);
            res.set(http::field::www_authenticate, "Bearer");
        } else if (req.method() != http::verb::get) {
            res.result(http::status::method_not_allowed);
            res.set(http::field::allow, "GET");
        } else if (path != SUMMARY_PATH && path != METRICS_PATH) {
            res.result(http::status::not_found);
        } else if (const std::shared_ptr<const RunSnapshot> snapshot = cell->latest(); !snapshot) {
            res.result(http::status::service_unavailable);
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "no run snapshot published yet\n";
        } else if (path == SUMMARY_PATH) {
            res.set(http::field::content_type, "application/json");
            res.body() = summary_json(*snapshot);
        } else {
            res.set(http::field::content_type, std::string(METRICS_CONTENT_TYPE));
            res.body() = metrics_text(*snapshot);
        }
        return res;
    }
};

// A connection that has not delivered its whole request yet.
class Waiting {
public:
    virtual ~Waiting() = default;
    // make_room uses this to prefer pushing out a connection that has sent nothing.
    [[nodiscard]] virtual bool sent_something() const = 0;
    virtual void drop() = 0;
};

// What every connection of one server shares; only the server's thread
// touches it.
struct Shared {
    Responder responder;
    // Each Session removes its own pointer in leave_room, which its destructor also calls, so the
    // list holds no destroyed session.
    std::list<Waiting*> room; // in order of acceptance
};

// One connection, one request: over plain TCP or TLS (Stream).
template <class Stream>
class Session final : public Waiting, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream stream, Shared& shared, ClientAddress client)
        : stream_(std::move(stream)), shared_(shared), client_(client) {
        // place_ keeps the list position, so leaving takes constant time and does not disturb
        // other sessions' positions.
        place_ = shared_.room.insert(shared_.room.end(), this);
        parser_.header_limit(API_MAX_REQUEST_HEAD_BYTES);
        parser_.body_limit(API_MAX_REQUEST_HEAD_BYTES);
    }
    ~Session() override { leave_room(); }

    void start() {
        // One deadline from acceptance for the handshake and the whole request.
        beast::get_lowest_layer(stream_).expires_after(API_REQUEST_DEADLINE);
        // Plain TCP reads at once. TLS reads only after a successful handshake; on a failed one no
        // handler keeps the session, so it is destroyed.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            read();
        } else {
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->read();
                                    });
        }
    }

    bool sent_something() const override {
        // Bytes that have arrived but are not read yet also count, so a client mid-send is not
        // taken for a silent one.
        beast::error_code ec;
        return buffer_.size() > 0 || parser_.got_some() ||
               beast::get_lowest_layer(stream_).socket().available(ec) > 0;
    }
    void drop() override {
        // Leaving first marks the session out of the room, so the repeat leave_room in on_read
        // does nothing.
        leave_room();
        beast::get_lowest_layer(stream_).close();
    }

private:
    void read() {
        http::async_read_some(stream_, buffer_, parser_,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  self->on_read(ec);
                              });
    }

    // async_read_some repeats until the parser has the whole message. A parse error in the HTTP
    // category gets 400. end_of_stream and partial_message (the client closed) get no answer, and
    // neither do socket errors, timeouts or a drop.
    void on_read(beast::error_code ec) {
        if (!ec && !parser_.is_done()) return read();
        // Leaving the room before answering means a complete request is never pushed out by a
        // newcomer.
        leave_room();
        if (!ec) {
            response_ = shared_.responder(parser_.get(), client_);
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            // 11 is HTTP/1.1 in Beast's version numbering.
            response_ = Response{http::status::bad_request, 11};
        } else {
            return; // closed, timed out or pushed out: nothing to answer
        }
        // One request per connection: the response asks the client to close.
        response_.keep_alive(false);
        response_.prepare_payload();
        // A fresh deadline covers the write, replacing the one that ran from acceptance.
        beast::get_lowest_layer(stream_).expires_after(API_RESPONSE_DEADLINE);
        http::async_write(
            stream_, response_,
            [self = this->shared_from_this()](beast::error_code, std::size_t) { self->close(); });
    }

    // Plain TCP shuts only the sending side. TLS sends its close notice asynchronously, and the
    // handler holds the session until that ends.
    void close() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        } else {
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        }
    }

    void leave_room() {
        // place_ equal to room.end() marks a session out of the room, which makes repeated calls
        // do nothing.
        if (place_ == shared_.room.end()) return;
        shared_.room.erase(place_);
        place_ = shared_.room.end();
    }

    Stream stream_;
    Shared& shared_;
    ClientAddress client_;
    std::list<Waiting*>::iterator place_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    Response response_;
};

// Whom a newcomer pushes out of a full room: the oldest that has sent nothing,
// else the oldest that has sent part of its request.
Waiting* make_room(const std::list<Waiting*>& room) {
    // Below capacity, nobody is pushed out. At capacity, if the third oldest is the first silent
    // one, the third goes; if none is silent, the oldest goes.
    if (room.size() < API_MAX_WAITING_CONNECTIONS) return nullptr;
    for (Waiting* w : room)
        if (!w->sent_something()) return w;
    return room.front();
}

bool passing_accept_error(const beast::error_code& ec) {
    // After these errors the acceptor stays usable and accepting resumes after a pause; any other
    // error ends accepting.
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == net::error::connection_aborted ||
           ec == net::error::try_again || ec == net::error::interrupted ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

struct ApiServer::State {
    // In this order: connections refer to what comes before the io context,
    // and are destroyed with it.
    Shared shared;
    std::unique_ptr<net::ssl::context> tls;
    ApiFailureHandler on_failure;
    std::string address;
    mutable std::mutex failure_mutex;
    std::optional<std::string> failure;
    // The concurrency hint 1 matches the one thread that runs the context.
    std::optional<net::io_context> io{std::in_place, 1};
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> retry;
    std::jthread thread;

    ~State() { stop(); }

    void stop() {
        // Checking io makes a second call do nothing. The thread is joined before anything the
        // handlers use is freed, and destroying the io context last releases pending handlers and
        // with them the sessions.
        if (!io) return;
        io->stop();
        if (thread.joinable()) thread.join();
        retry.reset();
        acceptor.reset();
        io.reset(); // closes every connection
    }

    void accept() {
        // Each accepted socket is admitted and accepting is re-armed. A passing error re-arms it
        // after 100 ms through the retry timer. Any other error records the failure and stops
        // accepting, while admitted sessions carry on.
        acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                admit(std::move(socket));
            } else if (passing_accept_error(ec)) {
                // Out of descriptors or memory for a moment: waiting
                // connections time out and make room.
                retry->expires_after(std::chrono::milliseconds(100));
                retry->async_wait([this](beast::error_code) { accept(); });
                return;
            } else {
                return fail(
                    fmt::format("API server: accepting connections failed: {}", ec.message()));
            }
            accept();
        });
    }

    void admit(tcp::socket socket) {
        // A complete request has left the room already: it is never pushed out.
        if (Waiting* pushed_out = make_room(shared.room)) pushed_out->drop();
        // The client address is read before the socket is moved into the stream.
        const ClientAddress client = client_address(socket);
        beast::tcp_stream stream(std::move(socket));
        // start gives the first handler a shared_ptr, which keeps the session alive after this
        // temporary pointer goes.
        if (tls)
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                beast::ssl_stream<beast::tcp_stream>(std::move(stream), *tls), shared, client)
                ->start();
        else
            std::make_shared<Session<beast::tcp_stream>>(std::move(stream), shared, client)
                ->start();
    }

    void fail(std::string why) {
        {
            // failure() reads this from other threads, hence the lock; the handler is called after
            // the lock is released.
            std::lock_guard lock(failure_mutex);
            failure = why;
        }
        if (on_failure) on_failure(why);
    }

    void run() {
        try {
            // An exception escaping a handler ends run and is recorded as a failure; the thread
            // then ends.
            io->run();
        } catch (const std::exception& e) {
            fail(fmt::format("API server: stopped: {}", e.what()));
        }
    }
};

ApiServer::ApiServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
ApiServer::ApiServer(ApiServer&&) noexcept = default;
ApiServer& ApiServer::operator=(ApiServer&& other) noexcept {
    if (this != &other) {
        // The server this one holds is stopped before the other's state is taken.
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}
ApiServer::~ApiServer() { stop(); }

Result<ApiServer> ApiServer::start(const ApiServerConfig& config,
                                   std::shared_ptr<const SnapshotCell> cell,
                                   ApiFailureHandler on_failure) {
    // A missing cell stops the program instead of returning an error.
    if (!cell) fatal("ApiServer::start without a snapshot cell");
    // A config from api_server_config carries a resolved endpoint; otherwise the bind is resolved
    // and checked here.
    const ApiEndpoint endpoint =
        config.endpoint ? *config.endpoint : ZELK_TRY(api_endpoint(config.bind, config.token));

    auto state = std::make_unique<State>();
    state->shared.responder = Responder{
        config.token, endpoint.name, std::move(cell), dashboard_content_security_policy(), {}};
    if (config.tls) state->tls = ZELK_TRY(api_tls_context(*config.tls));
    state->on_failure = std::move(on_failure);

    // Address reuse, so that a restarted miner binds its port at once (not
    // SO_REUSEPORT, which would let another process of the user take it).
    beast::error_code ec;
    const tcp::endpoint where(net::ip::make_address(endpoint.address, ec), endpoint.port);
    tcp::acceptor& acceptor = state->acceptor.emplace(*state->io);
    // Each step runs only if the previous ones left ec clear. The first error, including a bad
    // address, skips the rest and is reported as "cannot listen there".
    if (!ec) acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (ec)
        return fail(
            fmt::format("--api-bind {}: cannot listen there: {}", config.bind, ec.message()));
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("--api-bind {}: listen failed: {}", config.bind, ec.message()));
    // The port comes from the bound socket, so with port 0 the address shows the port the system
    // picked.
    state->address =
        format_host_port(endpoint.address, acceptor.local_endpoint().port(), endpoint.ipv6);
    state->retry.emplace(*state->io);

    // State sits in a unique_ptr, so its address survives moving the ApiServer, and stop joins the
    // thread before State is freed.
    State* s = state.get();
    // An accept is queued before the thread starts, so run has work and does not return at once.
    s->accept();
    s->thread = std::jthread([s] { s->run(); });
    return ApiServer(std::move(state));
}

void ApiServer::stop() {
    if (state_) state_->stop();
}

// Needs a server that still holds its state, not a moved-from one.
const std::string& ApiServer::address() const { return state_->address; }

std::string ApiServer::url() const {
    return fmt::format("{}://{}/", state_->tls ? "https" : "http", state_->address);
}

std::optional<std::string> ApiServer::failure() const {
    // The server thread writes failure, so reading it takes the same mutex.
    std::lock_guard lock(state_->failure_mutex);
    return state_->failure;
}

std::string api_listening_message(const ApiServer& server) {
    return fmt::format("api listening on {}", server.url());
}

} // namespace zelk
