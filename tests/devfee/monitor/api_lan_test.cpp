// The monitoring API beyond loopback: token strength, the token file, the
// limit on failed authentications, TLS, which waiting connection a full room
// gives up, and an accept loop that ends on its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_socket.hpp"
#include "devfee/monitor/api_config.hpp"
#include "devfee/monitor/api_server.hpp"
#include "devfee/monitor/api_tls.hpp"
#include "devfee/monitor/api_token.hpp"
#include "devfee/monitor/auth_limiter.hpp"
#include "http_request.hpp"
#include "pool_test_support.hpp"
#include "snapshot_fixture.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::connect_to;
using test::port_of;

// 32 hex digits count as 128 bits, the least a token needs beyond loopback.
constexpr const char* STRONG_TOKEN = "0123456789abcdef0123456789abcdef";

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. The assertion requires
// the whole buffer to go in one call, which holds for the short requests sent here.
void send_all(int fd, std::string_view data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
}

// What the server sends before it closes; nothing when the receive times out
// with the connection still open.
struct Received {
    std::string data;
    bool closed = false;
};
// Any recv result that is not positive ends the loop. closed is true for an orderly close (0) or a
// reset, and false for other errors such as a timeout.
Received receive_until_closed(int fd) {
    Received r;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            r.data.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        r.closed = n == 0 || errno == ECONNRESET;
        return r;
    }
}

// Bits are the length times log2 of the smallest alphabet that covers the token. For example, 32
// decimal digits give 32 × 3.32 ≈ 106.3, 39 give ≈ 129.6, 20 printable characters give 20 ×
// log2(95) ≈ 131.4, and 19 give ≈ 124.8. A trailing '=' adds nothing, so 21 base64 characters stay
// at 126.
TEST(ApiToken, StrengthFromTheAlphabetUsed) {
    const struct {
        std::string token;
        bool strong;
    } cases[] = {
        {std::string(32, 'f'), true},       // 32 hex digits: 128 bits
        {std::string(31, 'f'), false},      // 124
        {std::string(32, '7'), false},      // decimal digits: 106 bits
        {std::string(39, '7'), true},       // 129
        {"abcdefghijklmnopqrstuv", true},   // 22 of base64: 132
        {"abcdefghijklmnopqrstu", false},   // 21: 126
        {"abcdefghijklmnopqrstu=", false},  // padding counts nothing
        {"Zm9vYmFyYmF6cXV4LWFuZF8x", true}, // base64url
        {"ab!defghijklmnopqrst", true},     // 20 of printable ASCII: 131
        {"ab!defghijklmnopqrs", false},     // 19: 124
        {"s3cret-api-token", false},        // 16 of base64: 96
    };
    // A failing case also prints the counted bits.
    for (const auto& c : cases)
        EXPECT_EQ(!api_token_strength_error(c.token).has_value(), c.strong)
            << c.token << " " << api_token_bits(c.token);

    // Loopback takes any token; beyond it the rule holds, and the message of
    // a missing token stays as it was.
    EXPECT_TRUE(api_endpoint("127.0.0.1:0", std::optional<std::string>("x")));
    EXPECT_TRUE(api_endpoint("0.0.0.0:0", std::optional<std::string>(STRONG_TOKEN)));
    const auto weak = api_endpoint("0.0.0.0:0", std::optional<std::string>("x"));
    ASSERT_FALSE(weak);
    EXPECT_TRUE(weak.error().full_text().starts_with(
        "--api-bind 0.0.0.0:0 is not a loopback address: its API token must hold at least 128 "
        "bits"))
        << weak.error().full_text();
    // The weak token itself must not appear in the error.
    EXPECT_EQ(weak.error().full_text().find("\"x\""), std::string::npos);
    const auto none = api_endpoint("0.0.0.0:0", std::optional<std::string>());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full_text(),
              "--api-bind 0.0.0.0:0 is not a loopback address: set an API token "
              "(--api-token or ZELK_API_TOKEN) to serve it there");
}

// The directory name joins the process id and the test name, so concurrent runs and separate tests
// never share files; TearDown removes it.
class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              fmt::format("zelk-token-{}-{}", ::getpid(),
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // chmod after writing sets the exact mode whatever the umask is.
    std::filesystem::path write(const std::string& name, const std::string& text, mode_t mode) {
        const std::filesystem::path path = dir / name;
        std::ofstream(path) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    std::filesystem::path dir;
};

// Leading spaces and the trailing newline are trimmed. Mode 0644 is refused because group or
// others can read the file, and the refusal never echoes the token.
TEST_F(TokenFile, ReadOnceTrimmedAndPrivate) {
    const auto good = write("token", std::string("  ") + STRONG_TOKEN + "\n", 0600);
    const Result<std::string> token = read_api_token_file(good);
    ASSERT_TRUE(token) << token.error().full_text();
    EXPECT_EQ(*token, STRONG_TOKEN);

    const auto shared = write("shared token", STRONG_TOKEN, 0644);
    const Result<std::string> refused = read_api_token_file(shared);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(),
              fmt::format("--api-token-file {0}: group or others may read or change it; run "
                          "`chmod 600 '{0}'` first",
                          shared.string()));
    EXPECT_EQ(refused.error().full_text().find(STRONG_TOKEN), std::string::npos);

    const struct {
        std::string text;
        const char* error_end;
    } bad[] = {
        {" \n\t", ": the file is empty"},
        {"two words", ": the token must be printable ASCII without spaces"},
    };
    for (const auto& c : bad) {
        const Result<std::string> r = read_api_token_file(write("bad", c.text, 0600));
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().full_text().ends_with(c.error_end)) << r.error().full_text();
    }
    const Result<std::string> missing = read_api_token_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().full_text().find("cannot read it") != std::string::npos);
}

// The environment holds a weak token, and success shows that the file was used instead.
TEST_F(TokenFile, TheFileWinsOverTheEnvironmentAndStrengthIsChecked) {
    ASSERT_EQ(setenv("ZELK_API_TOKEN", "weak", 1), 0);
    const auto file = write("token", STRONG_TOKEN, 0600);
    const Result<ApiServerConfig> config =
        api_server_config({"0.0.0.0:0", std::nullopt, file.string(), std::nullopt, std::nullopt});
    // The variable is unset before any ASSERT that could end the test, so a failure never leaves
    // it set for later tests.
    ASSERT_EQ(unsetenv("ZELK_API_TOKEN"), 0);
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->token, STRONG_TOKEN);
    ASSERT_TRUE(config->endpoint);
    EXPECT_FALSE(config->endpoint->loopback);

    // A five-character token fails the strength rule even when it comes from a file.
    const auto weak = write("weak", "short", 0600);
    EXPECT_FALSE(
        api_server_config({"0.0.0.0:0", std::nullopt, weak.string(), std::nullopt, std::nullopt}));
}

// AUTH_MAX_FAILURES failures within the first second do not lock the address out; the next one at
// 2 s does. Until 12 s the remaining lockout is reported, with a fraction of a second rounded up
// to 1 s.
TEST(AuthFailureLimiter, MoreThanTenInTenSecondsLocksOutForTenSeconds) {
    AuthFailureLimiter limiter;
    const ClientAddress a{1}, b{2};
    const Clock::time_point t0{};
    for (std::size_t i = 0; i < AUTH_MAX_FAILURES; ++i)
        limiter.record_failure(a, t0 + std::chrono::milliseconds(100 * i));
    EXPECT_FALSE(limiter.locked_out(a, t0 + 1s));
    limiter.record_failure(a, t0 + 2s); // the eleventh
    EXPECT_EQ(limiter.locked_out(a, t0 + 2s), AUTH_LOCKOUT);
    EXPECT_EQ(limiter.locked_out(a, t0 + 2s + 9500ms), 1s); // rounded up
    EXPECT_FALSE(limiter.locked_out(a, t0 + 12s));
    EXPECT_FALSE(limiter.locked_out(b, t0 + 2s)); // per address

    // Failures spread wider than the window never lock out.
    for (int i = 0; i < 50; ++i)
        limiter.record_failure(b, t0 + std::chrono::seconds(i));
    EXPECT_FALSE(limiter.locked_out(b, t0 + 50s));
}

// The limiter is filled to AUTH_LIMITER_ADDRESSES with distinct addresses, each written into the
// last two bytes and seen later than `first`. One more address evicts the one seen longest ago,
// which is `first`, and its lockout goes with it.
TEST(AuthFailureLimiter, BoundedMemoryForgetsTheAddressSeenLongestAgo) {
    AuthFailureLimiter limiter;
    const Clock::time_point t0{};
    const ClientAddress first{0xff, 0xff};
    for (std::size_t i = 0; i <= AUTH_MAX_FAILURES; ++i)
        limiter.record_failure(first, t0);
    ASSERT_TRUE(limiter.locked_out(first, t0 + 1s));
    // A crowd of other addresses, each seen later than `first`.
    for (std::size_t i = 1; i < AUTH_LIMITER_ADDRESSES; ++i) {
        ClientAddress other{};
        other[14] = static_cast<std::uint8_t>(i >> 8);
        other[15] = static_cast<std::uint8_t>(i);
        limiter.record_failure(other, t0 + 1s);
    }
    EXPECT_EQ(limiter.size(), AUTH_LIMITER_ADDRESSES);
    ASSERT_TRUE(limiter.locked_out(first, t0 + 1s)); // full, nothing pushed out yet
    ClientAddress newcomer{};
    newcomer[0] = 1;
    limiter.record_failure(newcomer, t0 + 2s);
    EXPECT_EQ(limiter.size(), AUTH_LIMITER_ADDRESSES);
    EXPECT_FALSE(limiter.locked_out(first, t0 + 2s)); // the oldest made room
}

class ApiLanServer : public ::testing::Test {
protected:
    // The server is held in an optional, so each test starts it with its own config and it is
    // destroyed with the fixture.
    ApiServer& start(ApiServerConfig config, ApiFailureHandler on_failure = {}) {
        Result<ApiServer> started = ApiServer::start(config, cell, std::move(on_failure));
        if (!started) ADD_FAILURE() << started.error().full_text();
        server.emplace(std::move(*started));
        return *server;
    }
    // The snapshot is published before any server starts, so every request sees the two-GPU data.
    std::shared_ptr<SnapshotCell> cell = [] {
        auto c = std::make_shared<SnapshotCell>();
        c->publish(test::two_gpu_snapshot());
        return c;
    }();
    std::optional<ApiServer> server;
};

// The loop makes AUTH_MAX_FAILURES + 1 failed attempts, one more than the limit allows.
TEST_F(ApiLanServer, WrongTokensFromOneAddressAreAnswered429) {
    ApiServer& s = start({"127.0.0.1:0", STRONG_TOKEN});
    const std::string metrics = s.url() + "metrics";
    const std::string good = std::string("Authorization: Bearer ") + STRONG_TOKEN;
    for (std::size_t i = 0; i <= AUTH_MAX_FAILURES; ++i)
        EXPECT_EQ(test::request(metrics, "GET", {"Authorization: Bearer guess"}).status, 401) << i;
    // Closed out: even the right token waits, and says how long.
    const test::Reply locked = test::request(metrics, "GET", {good});
    EXPECT_EQ(locked.status, 429) << locked.error;
    const std::string retry = test::header_value(locked, "Retry-After");
    ASSERT_FALSE(retry.empty());
    EXPECT_GE(std::stoi(retry), 1);
    // Retry-After is in whole seconds, between 1 and the full lockout.
    EXPECT_LE(std::stoi(retry), AUTH_LOCKOUT.count());
    EXPECT_EQ(locked.body, "");
    // The page carries no data and is still served.
    EXPECT_EQ(test::request(s.url()).status, 200);
}

// The server uses the test PKI's certificate, and curl trusts its CA through CAINFO. NOPROXY "*"
// keeps environment proxies out, and NOSIGNAL lets the timeout work without signals.
TEST_F(ApiLanServer, ServesOverTls) {
    const sim::ThrowawayPki& pki = test::trusted_pki();
    Result<ApiTls> tls = read_api_tls(pki.server_cert, pki.server_key);
    ASSERT_TRUE(tls) << tls.error().full_text();
    ApiServer& s = start({"127.0.0.1:0", STRONG_TOKEN, *tls});
    EXPECT_TRUE(s.url().starts_with("https://127.0.0.1:")) << s.url();

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string body;
    curl_slist* headers =
        curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + STRONG_TOKEN).c_str());
    const std::string url = s.url() + "metrics";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, pki.ca_cert.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, test::append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    // The status is read before cleanup, and the header list is freed only after perform has used
    // it.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("zelk_"), std::string::npos);

    // Plain HTTP to the TLS port gets no answer.
    const test::Reply plain = test::request(fmt::format("http://{}/metrics", s.address()));
    // Status 0 means no HTTP reply arrived at all.
    EXPECT_EQ(plain.status, 0);
}

TEST(ApiTls, BadFilesAreClearErrors) {
    const sim::ThrowawayPki& pki = test::trusted_pki();
    // With the arguments swapped, the key file is read as the certificate and rejected first.
    const Result<ApiTls> swapped = read_api_tls(pki.server_key, pki.server_cert);
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().full_text().starts_with(
        fmt::format("--api-tls-cert {}: not a PEM certificate", pki.server_key.string())))
        << swapped.error().full_text();
    const Result<ApiTls> missing = read_api_tls(pki.server_cert, "/nonexistent/key.pem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), "--api-tls-key /nonexistent/key.pem: cannot read it");
    // A key that is not the certificate's.
    const Result<ApiTls> foreign = read_api_tls(pki.server_cert, test::untrusted_pki().server_key);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().full_text().starts_with("--api-tls-key "))
        << foreign.error().full_text();
}

// The talking and the oldest silent connections, plus the loop's connections, fill exactly
// API_MAX_WAITING_CONNECTIONS. The newcomer is therefore one too many, and one waiting connection
// must go.
TEST_F(ApiLanServer, AFullRoomPushesOutSilentConnectionsFirst) {
    start({"127.0.0.1:0", std::nullopt});
    const std::uint16_t port = port_of(*server);
    test::Connections fds;
    // The oldest has sent part of its request; the rest of the room is silent.
    const int talking = fds.add(connect_to(port));
    send_all(talking, "GET /metrics HTTP/1.1\r\n");
    const int oldest_silent = fds.add(connect_to(port));
    for (std::size_t i = 2; i < API_MAX_WAITING_CONNECTIONS; ++i)
        fds.add(connect_to(port));
    // A newcomer pushes out the oldest silent one, not the one that talks.
    const int newcomer = fds.add(connect_to(port));
    // The pushed-out connection is closed without any bytes, while the talking one can still
    // finish its request and get 200.
    const Received pushed_out = receive_until_closed(oldest_silent);
    EXPECT_TRUE(pushed_out.closed);
    EXPECT_EQ(pushed_out.data, "");
    send_all(talking, "Host: 127.0.0.1\r\n\r\n");
    const Received answer = receive_until_closed(talking);
    EXPECT_TRUE(answer.data.starts_with("HTTP/1.1 200 ")) << answer.data.substr(0, 40);
    send_all(newcomer, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(receive_until_closed(newcomer).data.starts_with("HTTP/1.1 200 "));
}

TEST_F(ApiLanServer, AnAcceptLoopThatEndsOnItsOwnIsReported) {
    std::mutex mutex;
    std::condition_variable reported;
    std::optional<std::string> why;
    // The handler runs on the server's thread; the mutex and condition variable hand its text to
    // the test thread.
    start({"127.0.0.1:0", std::nullopt}, [&](const std::string& text) {
        std::lock_guard lock(mutex);
        why = text;
        reported.notify_all();
    });
    EXPECT_FALSE(server->failure());
    // Break the listening socket under the server: accept then fails for good.
    const std::uint16_t port = port_of(*server);
    int listening = -1;
    // The scan looks for the server's descriptor among the first 4096: an IPv4 socket bound to the
    // port with SO_ACCEPTCONN set. Checking SO_ACCEPTCONN skips accepted sockets that share the
    // local port.
    for (int fd = 0; fd < 4096 && listening < 0; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting)
            listening = fd;
    }
    ASSERT_GE(listening, 0);
    // shutdown breaks accept without closing the descriptor, so the number still belongs to the
    // server to close.
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
    std::unique_lock lock(mutex);
    // The predicate covers a report that arrived before waiting began and any spurious wake-up; 30
    // s bounds the wait.
    ASSERT_TRUE(reported.wait_for(lock, 30s, [&] { return why.has_value(); }));
    EXPECT_TRUE(why->starts_with("API server: accepting connections failed: ")) << *why;
    // failure() must return the same text that was passed to the handler.
    EXPECT_EQ(server->failure(), why);
}

} // namespace
} // namespace zelk
