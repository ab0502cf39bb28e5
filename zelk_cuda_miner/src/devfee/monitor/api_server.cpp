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
#include "devfee/monitor/request_host.hpp"
#include "devfee/monitor/summary_json.hpp"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view SUMMARY_PATH = "/api/v1/summary";
constexpr std::string_view METRICS_PATH = "/metrics";

// Readable once raised, for good: every wait of the server polls it.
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

void close_socket(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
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

// The end of a request head: an empty line.
bool head_complete(std::string_view head) {
    return head.find("\r\n\r\n") != std::string_view::npos ||
           head.find("\n\n") != std::string_view::npos;
}

// One connection as cpp-httplib reads and writes it: the request head was
// collected beforehand (ConnectionHub), so reading never waits and ends with
// the head; writing waits for the socket at most until a deadline counted from
// the first byte out, and not at all once the server stops.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int stop_fd, std::string head)
        : sock_(sock), stop_fd_(stop_fd), head_(std::move(head)) {}

    bool is_readable() const override { return pos_ < head_.size(); }
    bool is_writable() const override { return wait_writable(); }

    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, head_.size() - pos_);
        std::memcpy(ptr, head_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!writing_) {
            writing_ = true;
            write_deadline_ = Clock::now() + API_RESPONSE_DEADLINE;
        }
        for (;;) {
            if (!wait_writable()) return -1;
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
    bool wait_writable() const {
        const Clock::time_point deadline =
            writing_ ? write_deadline_ : Clock::now() + API_RESPONSE_DEADLINE;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            std::array<pollfd, 2> fds{{{sock_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}}};
            const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[1].revents != 0) return false;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            if (n > 0) return true;
        }
    }

    int sock_;
    int stop_fd_;
    std::string head_;
    std::size_t pos_ = 0;
    Clock::time_point write_deadline_{};
    bool writing_ = false;
};

// cpp-httplib's server with our handling of each accepted connection: it goes
// to the hub, and comes back to `serve` once its request head is in.
class ConnectionServer final : public httplib::Server {
public:
    using Admit = std::function<void(int sock)>;
    explicit ConnectionServer(Admit admit) : admit_(std::move(admit)) {}

    // The distribution's build listens with a backlog of 5 (a compile-time
    // setting), so that a burst of connections, such as a crowd of idle ones,
    // fills the queue before the accept loop runs and later clients wait a
    // second or more for their SYN to be retried. listen() again on the bound
    // socket sets a usual backlog.
    bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

    // One request, answered with "Connection: close".
    void serve(ConnectionStream& stream) {
        bool connection_closed = false;
        [[maybe_unused]] const bool ok =
            process_request(stream, true, connection_closed, [](httplib::Request&) {});
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        admit_(sock);
        return true;
    }

    Admit admit_;
};

// cpp-httplib's accept loop hands each new connection to its task queue; this
// one runs the hand-over at once on the accepting thread (it only admits the
// socket to the hub), so no library thread ever waits on a client.
class AdmitAtOnce final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// Where accepted connections wait for their request head, and the workers that
// answer complete ones. One thread polls every waiting connection and collects
// what arrives, without blocking on any; a connection that has not sent its
// whole head (at most API_MAX_REQUEST_HEAD_BYTES) within API_REQUEST_DEADLINE
// of its acceptance is closed unanswered, and past API_MAX_WAITING_CONNECTIONS
// the oldest waiting one is closed to make room (a crowd of idle connections
// cannot keep a new client out: it pushes the crowd out). A fixed number of
// workers answer the complete heads in order of completion, so idle, half-sent
// or dripping clients never hold a worker and a scrape is answered as soon as
// it has arrived.
class ConnectionHub {
public:
    ConnectionHub(ConnectionServer& server, const StopSignal& stop)
        : server_(server), stop_(stop), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ConnectionHub() {
        stop();
        if (wake_ >= 0) ::close(wake_);
    }
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;

    bool valid() const { return wake_ >= 0; }

    void start() {
        reader_ = std::jthread([this] { read_heads(); });
        for (std::size_t i = 0; i < API_WORKERS; ++i)
            workers_.emplace_back([this] { answer(); });
    }

    // On the accepting thread. Should the reader fall behind by a whole crowd,
    // the oldest connection it has not looked at yet makes room.
    void admit(int sock) {
        std::optional<int> pushed_out;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                pushed_out = sock;
            } else {
                if (incoming_.size() >= API_MAX_WAITING_CONNECTIONS) {
                    pushed_out = incoming_.front().sock;
                    incoming_.erase(incoming_.begin());
                }
                incoming_.push_back({sock, Clock::now() + API_REQUEST_DEADLINE, {}});
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
            }
        }
        if (pushed_out) close_socket(*pushed_out);
    }

    // Joins the threads and closes every connection still held. The stop
    // signal is raised first, so that no answer waits on a client.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        ready_changed_.notify_all();
        if (reader_.joinable()) reader_.join();
        workers_.clear();
        std::lock_guard lock(mutex_);
        for (const Waiting& w : incoming_)
            close_socket(w.sock);
        incoming_.clear();
        for (const Waiting& w : ready_)
            close_socket(w.sock);
        ready_.clear();
    }

private:
    struct Waiting {
        int sock;
        Clock::time_point deadline;
        std::string head;
    };

    void read_heads() {
        std::vector<Waiting> waiting;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                for (Waiting& w : incoming_)
                    waiting.push_back(std::move(w));
                incoming_.clear();
            }
            // In order of arrival: the oldest go first.
            if (waiting.size() > API_MAX_WAITING_CONNECTIONS) {
                const std::size_t excess = waiting.size() - API_MAX_WAITING_CONNECTIONS;
                for (std::size_t i = 0; i < excess; ++i)
                    close_socket(waiting[i].sock);
                waiting.erase(waiting.begin(),
                              waiting.begin() + static_cast<std::ptrdiff_t>(excess));
            }
            fds.assign({{stop_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}});
            Clock::time_point next_deadline = Clock::time_point::max();
            for (const Waiting& w : waiting) {
                fds.push_back({w.sock, POLLIN, 0});
                next_deadline = std::min(next_deadline, w.deadline);
            }
            int timeout = -1;
            if (!waiting.empty()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                // Out of memory for the poll set, most likely: the deadlines
                // below still apply, and the next round tries again.
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (pollfd& f : fds)
                    f.revents = 0;
            }
            if (stop_.raised()) break;
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
            }
            const Clock::time_point now = Clock::now();
            std::vector<Waiting> still;
            still.reserve(waiting.size());
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                Waiting& w = waiting[i];
                if (fds[i + 2].revents != 0) {
                    const Progress progress = read_more(w);
                    if (progress == Progress::Closed) {
                        close_socket(w.sock);
                        continue;
                    }
                    if (progress == Progress::Complete) {
                        hand_over(std::move(w));
                        continue;
                    }
                }
                if (now >= w.deadline) {
                    close_socket(w.sock);
                    continue;
                }
                still.push_back(std::move(w));
            }
            waiting = std::move(still);
        }
        for (const Waiting& w : waiting)
            close_socket(w.sock);
    }

    enum class Progress { More, Complete, Closed };

    static Progress read_more(Waiting& w) {
        std::array<char, 4096> buffer{};
        const std::size_t room = API_MAX_REQUEST_HEAD_BYTES - w.head.size();
        ssize_t n;
        do {
            n = ::recv(w.sock, buffer.data(), std::min(room, buffer.size()), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::More;
        if (n <= 0) return Progress::Closed;
        w.head.append(buffer.data(), static_cast<std::size_t>(n));
        // A head that fills the budget without ending goes on as it is; the
        // parser refuses it (400).
        if (head_complete(w.head) || w.head.size() >= API_MAX_REQUEST_HEAD_BYTES)
            return Progress::Complete;
        return Progress::More;
    }

    // Complete heads wait for a worker; of too many, the oldest is dropped.
    void hand_over(Waiting w) {
        std::optional<int> pushed_out;
        {
            std::lock_guard lock(mutex_);
            if (ready_.size() >= API_MAX_WAITING_CONNECTIONS) {
                pushed_out = ready_.front().sock;
                ready_.pop_front();
            }
            ready_.push_back(std::move(w));
        }
        ready_changed_.notify_one();
        if (pushed_out) close_socket(*pushed_out);
    }

    void answer() {
        for (;;) {
            Waiting next;
            {
                std::unique_lock lock(mutex_);
                ready_changed_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
                if (stopping_) return;
                next = std::move(ready_.front());
                ready_.pop_front();
            }
            try {
                ConnectionStream stream(next.sock, stop_.fd(), std::move(next.head));
                server_.serve(stream);
            } catch (...) {
                // The connection is closed below; the worker goes on.
            }
            close_socket(next.sock);
        }
    }

    ConnectionServer& server_;
    const StopSignal& stop_;
    int wake_;
    std::mutex mutex_;
    std::condition_variable ready_changed_;
    std::vector<Waiting> incoming_;
    std::deque<Waiting> ready_;
    bool stopping_ = false;
    std::jthread reader_;
    std::vector<std::jthread> workers_;
};

struct Responder {
    std::optional<std::string> token;
    std::string bind_name; // the host name of --api-bind, when it named one
    std::shared_ptr<const SnapshotCell> cell;
    std::string content_security_policy;

    void operator()(const httplib::Request& req, httplib::Response& res) const {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        if (!token && !is_local_request_host(req.get_header_value("Host"), bind_name)) {
            res.status = 403;
            return;
        }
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
    // In this order: the hub and the server refer to what comes before them.
    StopSignal stop_signal;
    ConnectionServer http{[this](int sock) { hub.admit(sock); }};
    ConnectionHub hub{http, stop_signal};
    std::jthread listener;
    std::atomic<bool> listener_done{false};
    std::string address;
    bool stopped = false;

    ~State() { stop(); }
    void stop() {
        if (stopped) return;
        stopped = true;
        stop_signal.raise();
        http.stop();
        if (listener.joinable()) listener.join();
        hub.stop();
    }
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
    const ApiBind bind = *parse_api_bind(config.bind); // parsed fine just above
    const std::string bind_name = bind.kind == ApiHostKind::Name ? bind.host : std::string();

    auto state = std::make_unique<State>();
    if (!state->stop_signal.valid() || !state->hub.valid())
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
    http.set_payload_max_length(API_MAX_REQUEST_HEAD_BYTES);
    // cpp-httplib takes ownership of the queue it gets from this factory.
    http.new_task_queue = [] { return new AdmitAtOnce(); };
    http.set_pre_routing_handler([responder = Responder{config.token, bind_name, std::move(cell),
                                                        dashboard_content_security_policy()}](
                                     const httplib::Request& req, httplib::Response& res) {
        responder(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // An exception in a handler is a bare 500, without cpp-httplib's header
    // that would carry its text.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { res.status = 500; });

    errno = 0;
    const int port =
        endpoint.port == 0
            ? http.bind_to_any_port(endpoint.address, AI_NUMERICHOST)
            : (http.bind_to_port(endpoint.address, endpoint.port, AI_NUMERICHOST) ? endpoint.port
                                                                                  : -1);
    if (port <= 0) {
        const int err = errno;
        return fail(fmt::format("--api-bind {}: cannot listen there{}", config.bind,
                                err != 0 ? fmt::format(": {}", std::strerror(err)) : ""));
    }
    if (!http.widen_backlog())
        return fail(
            fmt::format("--api-bind {}: listen failed: {}", config.bind, std::strerror(errno)));
    state->address =
        format_host_port(endpoint.address, static_cast<std::uint16_t>(port), endpoint.ipv6);

    State* s = state.get();
    s->hub.start();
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
        s->stop();
        return fail(fmt::format("--api-bind {}: the API server did not start", config.bind));
    }
    return ApiServer(std::move(state));
}

void ApiServer::stop() {
    if (state_) state_->stop();
}

const std::string& ApiServer::address() const { return state_->address; }

std::string ApiServer::url() const { return fmt::format("http://{}/", state_->address); }

std::string api_listening_message(const ApiServer& server) {
    return fmt::format("api listening on {}", server.url());
}

} // namespace zelk
