// The monitoring API server with real clients on 127.0.0.1: libcurl for
// ordinary requests, plain sockets for clients that misbehave.

#include "devfee/monitor/api_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_socket.hpp"
#include "devfee/monitor/dashboard_page.hpp"
#include "devfee/monitor/metrics_text.hpp"
#include "devfee/monitor/summary_json.hpp"
#include "http_request.hpp"
#include "snapshot_fixture.hpp"

namespace zelk {
namespace {

using test::connect_to;
using test::Connections;
using test::header_value;
using test::port_of;
using test::Reply;
using test::request;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The token given to servers started with one; expect_statuses checks that no reply, in its
// headers or its body, ever contains it.
constexpr const char* TOKEN = "s3cret-api-token";

// Sends what it can of `data`; the server may close the connection midway.
void send_some(int fd, const std::string& data) {
    // Counts the bytes the kernel has taken so far, since one send may take only part of the
    // buffer.
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a send on a connection the server has already closed fail with an
        // error instead of raising SIGPIPE, which would end the whole test process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        // A zero or negative result ends the loop quietly, so callers learn nothing here and judge
        // the outcome from what they receive afterwards.
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Everything the server sends until it closes (or resets) the connection.
std::string receive_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        // recv blocks until data arrives, the peer closes (0) or the connection fails (negative);
        // both of the latter end the loop, so an empty result means nothing was sent before the
        // close or reset.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Holds one snapshot cell shared with the server and at most one running server; tests publish
// into the cell and read the result back over HTTP.
class ApiServerTest : public ::testing::Test {
protected:
    ApiServer& start(std::optional<std::string> token = std::nullopt) {
        Result<ApiServer> started = ApiServer::start({"127.0.0.1:0", std::move(token)}, cell);
        if (!started) ADD_FAILURE() << started.error().full_text();
        server.emplace(std::move(*started));
        return *server;
    }
    std::string url(std::string_view path) const {
        return fmt::format("http://{}{}", server->address(), path);
    }

    // The server is given this same cell, so a publish here changes what the next request returns
    // without restarting anything.
    std::shared_ptr<SnapshotCell> cell = std::make_shared<SnapshotCell>();
    // Stays empty until start() is called.
    std::optional<ApiServer> server;
};

// Port 0 was asked for, so a non-zero port shows the server reports the port the system actually
// chose, and both the URL and the startup message are built from that address.
TEST_F(ApiServerTest, ReportsTheChosenPort) {
    const ApiServer& s = start();
    EXPECT_TRUE(s.address().starts_with("127.0.0.1:")) << s.address();
    EXPECT_NE(port_of(s), 0);
    EXPECT_EQ(s.url(), "http://" + s.address() + "/");
    EXPECT_EQ(api_listening_message(s), "api listening on http://" + s.address() + "/");
}

TEST_F(ApiServerTest, ServesIpv6Loopback) {
    {
        // Only where the machine has an IPv6 loopback at all.
        const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The probe binds a throwaway socket to ::1 on port 0; if either the socket or the bind
        // fails, the test is skipped rather than failed.
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        const bool usable =
            probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Closed before any skip so the probe descriptor is not left open.
        if (probe >= 0) ::close(probe);
        if (!usable) GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    cell->publish(test::two_gpu_snapshot());
    // Brackets keep the IPv6 address apart from the port, and the reported address keeps them too.
    Result<ApiServer> v6 = ApiServer::start({"[::1]:0", std::nullopt}, cell);
    ASSERT_TRUE(v6) << v6.error().full_text();
    EXPECT_TRUE(v6->address().starts_with("[::1]:")) << v6->address();
    const Reply r = request(v6->url() + "metrics");
    EXPECT_EQ(r.status, 200) << r.error;
}

// Before any publish both data routes answer 503 with one fixed text, while the page at / needs no
// run data and still answers 200.
TEST_F(ApiServerTest, NoSnapshotYet) {
    start();
    for (const char* path : {"/metrics", "/api/v1/summary"}) {
        const Reply r = request(url(path));
        EXPECT_EQ(r.status, 503) << path << " " << r.error;
        EXPECT_EQ(r.body, "no run snapshot published yet\n");
    }
    EXPECT_EQ(request(url("/")).status, 200);
}

TEST_F(ApiServerTest, ServesTheLatestSnapshot) {
    start();
    RunSnapshot snapshot = test::two_gpu_snapshot();
    cell->publish(snapshot);
    Reply summary = request(url("/api/v1/summary"));
    ASSERT_EQ(summary.status, 200) << summary.error;
    // Compared byte for byte with the serializer's own output, so this checks routing and headers,
    // not the JSON format.
    EXPECT_EQ(summary.body, summary_json(snapshot));
    EXPECT_EQ(header_value(summary, "Content-Type"), "application/json");
    EXPECT_EQ(header_value(summary, "Cache-Control"), "no-store");
    // The query string shows that a query is ignored when choosing the route.
    const Reply metrics = request(url("/metrics?ignored=1"));
    ASSERT_EQ(metrics.status, 200) << metrics.error;
    EXPECT_EQ(metrics.body, metrics_text(snapshot));
    EXPECT_EQ(header_value(metrics, "Content-Type"), METRICS_CONTENT_TYPE);

    // A second publish with changed fields must show on the very next request, so the server has
    // to read the cell for each request rather than keep the first snapshot.
    snapshot.uptime_seconds = 99.25;
    snapshot.state = RunState::Stopping;
    cell->publish(snapshot);
    summary = request(url("/api/v1/summary"));
    EXPECT_EQ(summary.body, summary_json(snapshot));

    const Reply page = request(url("/"));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body, dashboard_page());
    EXPECT_EQ(header_value(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header_value(page, "Content-Security-Policy"), dashboard_content_security_policy());
}

// One request and the status it must get; each entry in headers is a whole header line passed to
// the client as written.
struct StatusCase {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
};

// Sends every case, names it by method, path and headers for failure messages, and checks the
// rules that hold whatever the status: no token in the reply, a 401 with an empty body and a
// Bearer challenge, and a 405 that allows only GET.
void expect_statuses(const std::vector<StatusCase>& cases,
                     const std::function<std::string(std::string_view)>& url) {
    for (const StatusCase& c : cases) {
        const Reply r = request(url(c.path), c.method, c.headers);
        const std::string name =
            fmt::format("{} {} [{}]", c.method, c.path, fmt::join(c.headers, "; "));
        EXPECT_EQ(r.status, c.status) << name << " " << r.error;
        // The token is never echoed, in any answer.
        EXPECT_EQ(r.headers.find(TOKEN), std::string::npos) << name;
        EXPECT_EQ(r.body.find(TOKEN), std::string::npos) << name;
        if (c.status == 401) {
            EXPECT_EQ(r.body, "") << name;
            EXPECT_EQ(header_value(r, "WWW-Authenticate"), "Bearer") << name;
        }
        if (c.status == 405) {
            EXPECT_EQ(header_value(r, "Allow"), "GET") << name;
        }
    }
}

// Without a token, the route and the method decide the status, and a Host header naming anything
// but the loopback address or localhost gets 403, with or without a port.
TEST_F(ApiServerTest, StatusesWithoutToken) {
    start();
    cell->publish(test::two_gpu_snapshot());
    expect_statuses(
        {
            {"GET", "/", {}, 200},
            {"GET", "/metrics", {}, 200},
            {"GET", "/api/v1/summary", {}, 200},
            // Without a token, a credential changes nothing.
            {"GET", "/metrics", {"Authorization: Bearer whatever"}, 200},
            {"GET", "/api/v1/summary/", {}, 404},
            {"GET", "/api/v1", {}, 404},
            {"GET", "/favicon.ico", {}, 404},
            {"GET", "/../metrics", {}, 404},
            {"POST", "/metrics", {}, 405},
            {"PUT", "/api/v1/summary", {}, 405},
            {"DELETE", "/", {}, 405},
            {"HEAD", "/metrics", {}, 405},
            {"OPTIONS", "/metrics", {}, 405},
            {"POST", "/nowhere", {}, 405},
            {"GET", "/metrics", {"Host: localhost"}, 200},
            // Without a token, a page whose host name was re-pointed at
            // 127.0.0.1 cannot read the API through a browser.
            {"GET", "/metrics", {"Host: evil.example"}, 403},
            {"GET", "/", {"Host: evil.example:80"}, 403},
        },
        [this](std::string_view p) { return url(p); });
}

// With a token, authentication comes first: any request without the right credential gets 401
// whatever its path or method, and 404 or 405 appear only after it passes. The scheme name matches
// in any case ("bearer"), but the token must match exactly, so one character short or one extra
// gives 401, as do another scheme or another header.
TEST_F(ApiServerTest, StatusesWithToken) {
    start(TOKEN);
    cell->publish(test::two_gpu_snapshot());
    const std::string good = std::string("Authorization: Bearer ") + TOKEN;
    expect_statuses(
        {
            // The page holds no run data and asks for the token itself.
            {"GET", "/", {}, 200},
            {"GET", "/metrics", {}, 401},
            {"GET", "/api/v1/summary", {}, 401},
            {"GET", "/metrics", {good}, 200},
            {"GET", "/api/v1/summary", {good}, 200},
            {"GET", "/metrics", {std::string("Authorization: bearer ") + TOKEN}, 200},
            {"GET", "/metrics", {"Authorization: Bearer s3cret-api-toke"}, 401},
            {"GET", "/metrics", {std::string("Authorization: Bearer ") + TOKEN + "x"}, 401},
            {"GET", "/metrics", {std::string("Authorization: Basic ") + TOKEN}, 401},
            {"GET", "/metrics", {std::string("X-Token: ") + TOKEN}, 401},
            // Nothing about paths or methods is told without the token.
            {"GET", "/nowhere", {}, 401},
            {"POST", "/metrics", {}, 401},
            {"DELETE", "/", {}, 401},
            {"GET", "/nowhere", {good}, 404},
            {"POST", "/metrics", {good}, 405},
            // With a token, any host name may serve it.
            {"GET", "/metrics", {good, "Host: rig7.example"}, 200},
        },
        [this](std::string_view p) { return url(p); });
}

// A writer thread publishes rising uptimes about once a millisecond while this thread reads 40
// summaries; each read must be at least the one before, so a reader never sees time go backwards.
TEST_F(ApiServerTest, ReadersNeverSeeAnOlderSnapshotThanTheLastTheyRead) {
    start();
    RunSnapshot snapshot = test::two_gpu_snapshot();
    // Starting at 0, with last at -1, lets the first read pass whatever value the writer has
    // reached by then.
    snapshot.uptime_seconds = 0;
    cell->publish(snapshot);
    // Polled by the writer; the jthread joins when the test body ends, which returns once done is
    // set and the writer leaves its loop.
    std::atomic<bool> done{false};
    std::jthread writer([&] {
        RunSnapshot s = test::two_gpu_snapshot();
        for (int i = 1; !done.load(); ++i) {
            s.uptime_seconds = i;
            cell->publish(s);
            std::this_thread::sleep_for(1ms);
        }
    });
    double last = -1;
    for (int i = 0; i < 40; ++i) {
        const Reply r = request(url("/api/v1/summary"));
        ASSERT_EQ(r.status, 200) << r.error;
        const double uptime = nlohmann::json::parse(r.body)["uptime_seconds"].get<double>();
        EXPECT_GE(uptime, last);
        last = uptime;
    }
    done.store(true);
}

// Two heads break the size bound in different ways: a request line of over a million bytes, and
// 4000 header lines of about 115 bytes each, roughly 460 KB in all.
TEST_F(ApiServerTest, OversizedRequestsAreRefusedAndTheServerGoesOn) {
    start();
    cell->publish(test::two_gpu_snapshot());
    // 1 << 20 is 1,048,576 'a' characters in the path.
    const std::string long_line =
        "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string many_headers = "GET /metrics HTTP/1.1\r\n";
    for (int i = 0; i < 4000; ++i)
        many_headers += fmt::format("X-Filler-{}: {}\r\n", i, std::string(100, 'b'));
    many_headers += "\r\n";
    // Pointers keep the large strings from being copied into the list.
    for (const std::string* oversized :
         std::vector<const std::string*>{&long_line, &many_headers}) {
        const int fd = connect_to(port_of(*server));
        ASSERT_GE(fd, 0);
        send_some(fd, *oversized);
        // The server reads at most its bound, answers 400 (or resets the
        // connection while the rest is still arriving), and closes.
        const std::string answer = receive_all(fd);
        ::close(fd);
        // An empty answer is accepted because the server may reset before writing anything; if
        // anything did arrive, it must be a 400.
        if (!answer.empty()) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 40);
        }
        // A fresh request after each oversized one shows the server still answers normally.
        const Reply next = request(url("/metrics"));
        EXPECT_EQ(next.status, 200) << next.error;
    }
    // A head just under the bound is served.
    const std::string fits =
        "GET /metrics?" + std::string(7000, 'c') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // This head is a little over 7,000 bytes, so the bound must lie above that; the query is
    // ignored by routing, so the request still reaches /metrics.
    const int fd = connect_to(port_of(*server));
    ASSERT_GE(fd, 0);
    send_some(fd, fits);
    const std::string answer = receive_all(fd);
    ::close(fd);
    // The raw socket sees the status line itself, so only the 200 is checked here.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
}

// Opens 64 connections before the scrape, half silent and half stopped in the middle of a head
// with no blank line to end it; the authenticated scrape must still get the full, exact metrics
// body.
TEST_F(ApiServerTest, IdleAndHalfSentConnectionsDoNotHoldUpAScrape) {
    start(TOKEN);
    cell->publish(test::two_gpu_snapshot());
    Connections idle;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_to(port_of(*server));
        idle.add(fd);
        // Half of them start a request and never finish it.
        if (i % 2 == 1) send_some(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // Every connection keeps a worker at most until its deadline, counted from
    // when it was accepted; the scrape gets its answer within the client's
    // generous timeout all the same.
    const Reply r =
        request(url("/metrics"), "GET", {std::string("Authorization: Bearer ") + TOKEN});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, metrics_text(test::two_gpu_snapshot()));
}

// Fills the waiting room with API_MAX_WAITING_CONNECTIONS silent connections, keeping the first
// one as `oldest`, and then sends a real request.
TEST_F(ApiServerTest, AFullWaitingRoomMakesRoomForANewClient) {
    start();
    cell->publish(test::two_gpu_snapshot());
    Connections crowd;
    const int oldest = connect_to(port_of(*server));
    crowd.add(oldest);
    // Starts at 1 because `oldest` already holds the first place.
    for (std::size_t i = 1; i < API_MAX_WAITING_CONNECTIONS; ++i)
        crowd.add(connect_to(port_of(*server)));
    // The room is full of connections that say nothing: the scrape pushes the
    // oldest out rather than being turned away.
    const Reply r = request(url("/metrics"));
    EXPECT_EQ(r.status, 200) << r.error;
    // The evicted connection is closed without a byte of reply, so receive_all returns an empty
    // string.
    EXPECT_EQ(receive_all(oldest), "");
}

// The same 64 half-idle, half-stuck connections are opened; stop must return in less than
// API_REQUEST_DEADLINE and leave the port refusing new connections.
TEST_F(ApiServerTest, StopIsPromptWhateverTheClientsDo) {
    start();
    cell->publish(test::two_gpu_snapshot());
    const std::uint16_t port = port_of(*server);
    Connections idle;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_to(port);
        idle.add(fd);
        if (i % 2 == 1) send_some(fd, "GET /metrics HTTP/1.1\r\n");
    }
    // Let the workers take some of them, so that a stop finds them waiting.
    ASSERT_EQ(request(url("/api/v1/summary")).status, 200);
    // The summary request has already been answered, so the time measured covers only the stop.
    const auto before = Clock::now();
    server->stop();
    const auto took = Clock::now() - before;
    // It does not wait for any connection's deadline.
    EXPECT_LT(took, API_REQUEST_DEADLINE)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // connect_to gives -1 when nothing accepts on the port any more.
    const int fd = connect_to(port);
    EXPECT_EQ(fd, -1) << "still accepting after stop";
    if (fd >= 0) ::close(fd);
    server->stop(); // a second stop does nothing
}

// Three start outcomes: a port already held is refused with an error naming the flag and the
// address, a non-loopback address without a token is refused with advice, and a stopped server's
// port can be bound again at once.
TEST_F(ApiServerTest, BindErrorsAndAddressReuse) {
    start();
    cell->publish(test::two_gpu_snapshot());
    const std::uint16_t port = port_of(*server);
    // A connection that the server closes first leaves its side in TIME_WAIT.
    ASSERT_EQ(request(url("/metrics")).status, 200);

    const std::string taken = fmt::format("127.0.0.1:{}", port);
    // Same address as the running server, whose listening socket still holds the port.
    const Result<ApiServer> second = ApiServer::start({taken, std::nullopt}, cell);
    ASSERT_FALSE(second);
    EXPECT_TRUE(
        second.error().full_text().starts_with("--api-bind " + taken + ": cannot listen there"))
        << second.error().full_text();

    const Result<ApiServer> exposed = ApiServer::start({"0.0.0.0:0", std::nullopt}, cell);
    ASSERT_FALSE(exposed);
    EXPECT_EQ(exposed.error().full_text(),
              "--api-bind 0.0.0.0:0 is not a loopback address: set an API token "
              "(--api-token or ZELK_API_TOKEN) to serve it there");

    // Once stopped, the same port can be bound again at once.
    server->stop();
    // This succeeds even though the earlier connection sits in TIME_WAIT on this port, which needs
    // the listening socket to allow address reuse.
    Result<ApiServer> again = ApiServer::start({taken, std::nullopt}, cell);
    ASSERT_TRUE(again) << again.error().full_text();
    // The reported address equals the requested one because this time the port is fixed.
    EXPECT_EQ(again->address(), taken);
    EXPECT_EQ(request(fmt::format("http://{}/metrics", taken)).status, 200);
}

} // namespace
} // namespace zelk
