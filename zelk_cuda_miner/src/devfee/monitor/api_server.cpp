#include "devfee/monitor/api_server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devfee/monitor/bearer_auth.hpp"
#include "devfee/monitor/dashboard_page.hpp"
#include "devfee/monitor/metrics_text.hpp"
#include "devfee/monitor/summary_json.hpp"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view SUMMARY_PATH = "/api/v1/summary";
constexpr std::string_view METRICS_PATH = "/metrics";

// cpp-httplib hands each accepted connection to the task queue as an opaque
// closure that ends in ConnectionServer::process_and_close_socket on the same
// thread; this is how the queue tells it when the connection was accepted.
thread_local Clock::time_point accepted_at = Clock::time_point::min();

// Readable once raised, for good: every wait of every connection polls it.
class StopSignal {
public:
    StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void raise() {
        raised_.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    bool raised() const { return raised_.load(); }

private:
    int fd_;
    std::atomic<bool> raised_{false};
};

// Waits until `sock` has `events` or the deadline passes or the server stops.
bool wait_for(int sock, short events, int stop_fd, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        std::array<pollfd, 2> fds{{{sock, events, 0}, {stop_fd, POLLIN, 0}}};
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return false;
        if (n > 0) return true;
    }
}

void peer_address(int sock, bool remote, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    const int rc = remote ? getpeername(sock, any, &length) : getsockname(sock, any, &length);
    if (rc != 0) return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (getnameinfo(any, length, host.data(), host.size(), service.data(), service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host.data();
        port = std::atoi(service.data());
    }
}

// One connection as cpp-httplib reads and writes it, with the limits its own
// socket stream lacks: the request head must arrive whole before a deadline
// counted from the connection's acceptance and within a byte budget (past it
// the stream ends, so a 1 MiB request line costs 8 KiB and is answered 400 or
// 414), the answer must leave before its own deadline, and a stop wakes both.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int stop_fd, Clock::time_point read_deadline)
        : sock_(sock), stop_fd_(stop_fd), read_deadline_(read_deadline) {}

    bool is_readable() const override {
        return pos_ < len_ || wait_for(sock_, POLLIN, stop_fd_, read_deadline_);
    }
    bool is_writable() const override {
        return wait_for(sock_, POLLOUT, stop_fd_, write_deadline());
    }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == len_) {
            if (received_ >= API_MAX_REQUEST_HEAD_BYTES) return 0;
            if (!wait_for(sock_, POLLIN, stop_fd_, read_deadline_)) return -1;
            const std::size_t room =
                std::min(buffer_.size(), API_MAX_REQUEST_HEAD_BYTES - received_);
            ssize_t n;
            do {
                n = ::recv(sock_, buffer_.data(), room, MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            received_ += static_cast<std::size_t>(n);
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, len_ - pos_);
        std::memcpy(ptr, buffer_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!writing_) {
            writing_ = true;
            write_deadline_ = Clock::now() + API_RESPONSE_DEADLINE;
        }
        for (;;) {
            if (!wait_for(sock_, POLLOUT, stop_fd_, write_deadline_)) return -1;
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        peer_address(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        peer_address(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    Clock::time_point write_deadline() const {
        return writing_ ? write_deadline_ : Clock::now() + API_RESPONSE_DEADLINE;
    }

    int sock_;
    int stop_fd_;
    Clock::time_point read_deadline_;
    Clock::time_point write_deadline_{};
    bool writing_ = false;
    std::array<char, 4096> buffer_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::size_t received_ = 0;
};

// The server's workers: a fixed number of threads taking accepted connections
// in order of arrival. Past API_MAX_WAITING_CONNECTIONS waiting, a new one is
// closed at once on the accepting thread. Each runs with the time it was
// accepted, so one that waited past its deadline is closed without a word and
// a crowd of idle connections drains in one deadline rather than one each.
class ConnectionQueue final : public httplib::TaskQueue {
public:
    explicit ConnectionQueue(std::size_t workers) {
        for (std::size_t i = 0; i < workers; ++i)
            workers_.emplace_back([this] { work(); });
    }
    ~ConnectionQueue() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            if (!shut_ && waiting_.size() < API_MAX_WAITING_CONNECTIONS) {
                waiting_.push_back({std::move(fn), Clock::now()});
                ready_.notify_one();
                return;
            }
        }
        run({std::move(fn), Clock::time_point::min()});
    }

    // Called by cpp-httplib when its accept loop ends: the waiting connections
    // are closed (the server is stopping, so none is served) and the workers joined.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shut_ = true;
        }
        ready_.notify_all();
        workers_.clear();
    }

private:
    struct Waiting {
        std::function<void()> fn;
        Clock::time_point accepted;
    };

    static void run(Waiting connection) {
        accepted_at = connection.accepted;
        try {
            connection.fn();
        } catch (...) {
            // The connection is closed by its own guard; the worker goes on.
        }
    }

    void work() {
        for (;;) {
            Waiting next;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return shut_ || !waiting_.empty(); });
                if (waiting_.empty()) return;
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            run(std::move(next));
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Waiting> waiting_;
    bool shut_ = false;
    std::vector<std::jthread> workers_; // last: joined before the rest goes
};

// cpp-httplib's server with our handling of each accepted connection: one
// request through ConnectionStream, then close.
class ConnectionServer final : public httplib::Server {
public:
    explicit ConnectionServer(const StopSignal& stop) : stop_(stop) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        struct Closer {
            socket_t sock;
            ~Closer() {
                ::shutdown(sock, SHUT_RDWR);
                ::close(sock);
            }
        } closer{sock};
        const Clock::time_point deadline = accepted_at + API_REQUEST_DEADLINE;
        if (stop_.raised() || Clock::now() >= deadline) return false;
        ConnectionStream stream(sock, stop_.fd(), deadline);
        bool connection_closed = false;
        return process_request(stream, true, connection_closed, [](httplib::Request&) {});
    }

    const StopSignal& stop_;
};

struct Responder {
    std::optional<std::string> token;
    std::shared_ptr<const SnapshotCell> cell;
    std::string content_security_policy;

    void operator()(const httplib::Request& req, httplib::Response& res) const {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        if (req.method == "GET" && req.path == "/") {
            res.set_header("Content-Security-Policy", content_security_policy);
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_content(std::string(dashboard_page()), "text/html; charset=utf-8");
            return;
        }
        if (token && !bearer_token_matches(req.get_header_value("Authorization"), *token)) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer");
            return;
        }
        if (req.method != "GET") {
            res.status = 405;
            res.set_header("Allow", "GET");
            return;
        }
        if (req.path != SUMMARY_PATH && req.path != METRICS_PATH) {
            res.status = 404;
            return;
        }
        const std::shared_ptr<const RunSnapshot> snapshot = cell->latest();
        if (!snapshot) {
            res.status = 503;
            res.set_content("no run snapshot published yet\n", "text/plain; charset=utf-8");
            return;
        }
        if (req.path == SUMMARY_PATH)
            res.set_content(summary_json(*snapshot), "application/json");
        else
            res.set_content(metrics_text(*snapshot), std::string(METRICS_CONTENT_TYPE));
    }
};

} // namespace

struct ApiServer::State {
    StopSignal stop_signal; // first: outlives the server that reads it
    ConnectionServer http{stop_signal};
    std::jthread listener;
    std::atomic<bool> listener_done{false};
    std::string address;
    bool stopped = false;
};

ApiServer::ApiServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
ApiServer::ApiServer(ApiServer&&) noexcept = default;
ApiServer& ApiServer::operator=(ApiServer&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}
ApiServer::~ApiServer() { stop(); }

Result<ApiServer> ApiServer::start(const ApiServerConfig& config,
                                   std::shared_ptr<const SnapshotCell> cell) {
    if (!cell) fatal("ApiServer::start without a snapshot cell");
    const ApiEndpoint endpoint = ZELK_TRY(api_endpoint(config.bind, config.token.has_value()));

    auto state = std::make_unique<State>();
    if (!state->stop_signal.valid())
        return fail(fmt::format("API server: eventfd failed: {}", std::strerror(errno)));
    ConnectionServer& http = state->http;
    // Address reuse, so that a restarted miner binds its port at once; not
    // cpp-httplib's default SO_REUSEPORT, which would let another process of
    // the same user bind the same port and take connections.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_address_family(endpoint.ipv6 ? AF_INET6 : AF_INET);
    http.set_keep_alive_max_count(1);
    http.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(API_REQUEST_DEADLINE));
    http.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(API_RESPONSE_DEADLINE));
    http.set_payload_max_length(API_MAX_REQUEST_HEAD_BYTES);
    // cpp-httplib takes ownership of the queue it gets from this factory.
    http.new_task_queue = [] { return new ConnectionQueue(API_WORKERS); };
    http.set_pre_routing_handler(
        [responder = Responder{config.token, std::move(cell), dashboard_content_security_policy()}](
            const httplib::Request& req, httplib::Response& res) {
            responder(req, res);
            return httplib::Server::HandlerResponse::Handled;
        });
    // An exception in a handler is a bare 500, without cpp-httplib's header
    // that would carry its text.
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
        });

    errno = 0;
    const int port = endpoint.port == 0
                         ? http.bind_to_any_port(endpoint.address, AI_NUMERICHOST)
                         : (http.bind_to_port(endpoint.address, endpoint.port, AI_NUMERICHOST)
                                ? endpoint.port
                                : -1);
    if (port <= 0) {
        const int err = errno;
        return fail(fmt::format("--api-bind {}: cannot listen there{}", config.bind,
                                err != 0 ? fmt::format(": {}", std::strerror(err)) : ""));
    }
    state->address =
        format_host_port(endpoint.address, static_cast<std::uint16_t>(port), endpoint.ipv6);

    State* s = state.get();
    s->listener = std::jthread([s] {
        s->http.listen_after_bind();
        s->listener_done.store(true);
    });
    // cpp-httplib's stop() does nothing before its accept loop runs, so a stop
    // right after start would be lost: wait for the loop.
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!s->http.is_running() && !s->listener_done.load() && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!s->http.is_running()) {
        s->stop_signal.raise();
        s->http.stop();
        s->stopped = true;
        return fail(fmt::format("--api-bind {}: the API server did not start", config.bind));
    }
    return ApiServer(std::move(state));
}

void ApiServer::stop() {
    if (!state_ || state_->stopped) return;
    state_->stopped = true;
    state_->stop_signal.raise();
    state_->http.stop();
    if (state_->listener.joinable()) state_->listener.join();
}

const std::string& ApiServer::address() const { return state_->address; }

std::string ApiServer::url() const { return fmt::format("http://{}/", state_->address); }

std::string api_listening_message(const ApiServer& server) {
    return fmt::format("api listening on {}", server.url());
}

} // namespace zelk
