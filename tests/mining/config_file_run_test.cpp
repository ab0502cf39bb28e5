// The configuration file as a user meets it: the built program on an emulated
// GPU against pool simulators on 127.0.0.1, its operator pools given as
// [[pool]] tables with their own tokens, private CAs, key pins and proxies.
// The proxies are real ones (tinyproxy for HTTP CONNECT, microsocks for
// SOCKS5, both from Debian) started on loopback, and their logs show what
// went through them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "mining_program.hpp"
#include "pool_test_support.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ProgramResult;
using test::RunningProgram;

// The pinned developer endpoint's host (this build pins a loopback host).
std::string pinned_host() {
    std::string url = build_config::developer_rpc_url;
    url = url.substr(std::string("https://").size());
    return url.substr(0, url.find(':'));
}

// An operator pool URL on the pinned host is asked for templates from the
// start, even while the developer lane is due.
std::string early_url(int port) {
    return fmt::format("https://{}:{}/zelk-rpc/", pinned_host(), port);
}

sim::SimulatorConfig pool_config(std::uint64_t seed,
                                 std::optional<std::string> token = std::nullopt) {
    sim::SimulatorConfig config;
    config.target_bits = 10;
    config.seed = seed;
    config.reusable_ids = true;
    config.token = std::move(token);
    return config;
}

// The base64 SHA-256 of the public key in the PEM certificate at `path`.
std::string public_key_pin(const fs::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) return {};
    std::unique_ptr<X509, void (*)(X509*)> cert(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) return {};
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
    if (n <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(n), digest);
    OPENSSL_free(der);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(b64);
}

class ConfigFileRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelk-config-run-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0600);
        return path.string();
    }

    // None of these tests is about the fee quantum or the failover times: both
    // are shortened (sandbox builds), so the operator lane mines soon.
    test::ProgramOptions options(const sim::PoolSimulator& developer_pool,
                                 std::vector<std::string> args) {
        return test::with_short_failover(test::with_short_fee_quantum(
            test::mining_options(developer_pool, std::move(args), 1, 600s)));
    }

    fs::path dir_;
};

// Waits, boundedly, until `pool` has accepted a share.
bool accepted_on(const sim::PoolSimulator& pool, std::chrono::milliseconds limit) {
    return test::ended_within(limit, [&] { return pool.shares().accepted > 0; });
}

// A pool behind a CA nothing trusts: with that CA as its ca_file (and the
// right pin) it is mined; without, its certificate is refused; with a wrong
// pin the run ends on an authentication error naming the pool. The CA file
// replaces the system roots and the build's CA: a pool given the other CA's
// file refuses the trusted certificate.
TEST_F(ConfigFileRun, PrivateCertificatesAndKeyPins) {
    auto developer_pool = test::start_simulator(pool_config(5));
    auto pool = test::start_simulator(pool_config(1), &test::untrusted_pki());
    const std::string url = early_url(pool->port());
    const std::string private_ca = test::untrusted_pki().ca_cert.string();
    const std::string pin = public_key_pin(test::untrusted_pki().server_cert);
    ASSERT_EQ(pin.size(), 44u);

    {
        SCOPED_TRACE("ca_file and the right pin");
        const std::string config = write(
            "ok.toml", fmt::format("log-level = \"verbose\"\n[[pool]]\nurl = \"{}\"\nca_file = "
                                   "\"{}\"\npin_sha256 = \"{}\"\n",
                                   url, private_ca, pin));
        RunningProgram program(test::zelk_binary_path,
                               options(*developer_pool, {"--config", config}));
        EXPECT_TRUE(accepted_on(*pool, 300s)) << program.err();
        program.send_signal(SIGTERM);
        const ProgramResult r = program.finish();
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    {
        SCOPED_TRACE("wrong pin");
        const std::string wrong = public_key_pin(test::trusted_pki().server_cert);
        ASSERT_NE(wrong, pin);
        const std::string config =
            write("pin.toml",
                  fmt::format("[[pool]]\nurl = \"{}\"\nca_file = \"{}\"\npin_sha256 = \"{}\"\n",
                              url, private_ca, wrong));
        const ProgramResult r = test::run_program(test::zelk_binary_path,
                                                  options(*developer_pool, {"--config", config}));
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find(fmt::format(
                      "ERROR  operator pool authentication failed while fetching a template: POST "
                      "{}: TLS: the server's public key does not match this pool's pin_sha256 "
                      "(authentication refused)",
                      url)),
                  std::string::npos)
            << r.err;
    }
    const auto refused = [&](const std::string& name, const std::string& text) {
        SCOPED_TRACE(name);
        const std::string config = write(name + ".toml", text);
        RunningProgram program(test::zelk_binary_path,
                               options(*developer_pool, {"--config", config, "--log-level=debug"}));
        EXPECT_TRUE(program.wait_for_stderr("operator template RPC", 300s)) << program.err();
        program.send_signal(SIGTERM);
        const ProgramResult r = program.finish();
        EXPECT_NE(r.err.find("SSL certificate problem"), std::string::npos) << r.err;
    };
    const std::uint64_t before = pool->shares().accepted;
    refused("no_ca_file", fmt::format("[[pool]]\nurl = \"{}\"\n", url));
    EXPECT_EQ(pool->shares().accepted, before);
    // The build's CA is trusted by default; a pool whose ca_file names another
    // CA no longer trusts it.
    auto trusted_pool = test::start_simulator(pool_config(2));
    refused("other_ca", fmt::format("[[pool]]\nurl = \"{}\"\nca_file = \"{}\"\n",
                                    early_url(trusted_pool->port()), private_ca));
    EXPECT_EQ(trusted_pool->shares().accepted, 0u);
}

// A free TCP port on 127.0.0.1 (free when asked; the proxy binds it next).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// True once something accepts connections on 127.0.0.1:`port`.
bool listening(int port) {
    return test::ended_within(30s, [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    });
}

// Both lanes through a real proxy, given once for the rig: every pool's
// connections show in the proxy's log, and the explicit proxy wins over the
// environment's (a dead HTTPS_PROXY, and NO_PROXY naming the pools' hosts).
TEST_F(ConfigFileRun, BothLanesThroughHttpAndSocksProxies) {
    for (const bool socks : {false, true}) {
        SCOPED_TRACE(socks ? "socks5h" : "http");
        auto developer_pool = test::start_simulator(pool_config(5));
        auto pool = test::start_simulator(pool_config(1));
        const int port = free_port();
        test::ProgramOptions proxy_options;
        proxy_options.timeout = 600s;
        std::string command;
        if (socks) {
            command = fmt::format("exec microsocks -i 127.0.0.1 -p {} 1>&2", port);
        } else {
            const std::string conf =
                write("tinyproxy.conf",
                      fmt::format("Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Connect\n"
                                  "MaxClients 50\n",
                                  port));
            command = fmt::format("exec tinyproxy -d -c {} 1>&2", conf);
        }
        proxy_options.args = {"-c", command};
        RunningProgram proxy("/bin/sh", proxy_options);
        ASSERT_TRUE(listening(port)) << proxy.err();

        const std::string scheme = socks ? "socks5h" : "http";
        const std::string config = write(
            "proxy.toml", fmt::format("proxy = \"{}://127.0.0.1:{}\"\n[[pool]]\nurl = \"{}\"\n",
                                      scheme, port, early_url(pool->port())));
        test::ProgramOptions run = options(*developer_pool, {"--config", config});
        run.env["HTTPS_PROXY"] = "http://127.0.0.1:1";
        run.env["ALL_PROXY"] = "http://127.0.0.1:1";
        run.env["NO_PROXY"] = "localhost,127.0.0.1";
        RunningProgram program(test::zelk_binary_path, run);
        EXPECT_TRUE(accepted_on(*developer_pool, 300s)) << program.err();
        EXPECT_TRUE(accepted_on(*pool, 300s)) << program.err();
        program.send_signal(SIGTERM);
        const ProgramResult r = program.finish();
        EXPECT_EQ(r.exit_status, 0) << r.err;

        // The proxy's log: a connection to each pool.
        for (const int pool_port : {developer_pool->port(), pool->port()}) {
            const std::string seen =
                socks ? fmt::format("connected to {}:{}", pinned_host(), pool_port)
                      : fmt::format("CONNECT {}:{}", pinned_host(), pool_port);
            EXPECT_TRUE(proxy.wait_for_stderr(seen, 30s)) << seen << "\n" << proxy.err();
        }
        proxy.send_signal(SIGTERM);
        proxy.finish();
    }
}

// Two operator pools with their own tokens, each accepting only its own: the
// primary is down from the start, and once the lane has moved (after the
// failover's time without work) the backup is mined with the token of its
// key_file.
TEST_F(ConfigFileRun, EachOperatorPoolUsesItsOwnToken) {
    auto developer_pool = test::start_simulator(pool_config(5));
    auto primary = test::start_simulator(pool_config(1, "rig7.primary-token"));
    auto backup = test::start_simulator(pool_config(2, "rig7.backup-token"));
    const int primary_port = primary->port();
    primary->stop();
    const std::string key_file = write("backup.key", "rig7.backup-token\n");
    const std::string config = write(
        "pools.toml", fmt::format("[[pool]]\nurl = \"{}\"\nkey = \"rig7.primary-token\"\n"
                                  "[[pool]]\nurl = \"{}\"\nkey_file = \"{}\"\n",
                                  early_url(primary_port), early_url(backup->port()), key_file));
    RunningProgram program(test::zelk_binary_path, options(*developer_pool, {"--config", config}));
    ASSERT_TRUE(program.wait_for_stderr("POOL   switched to ", 300s)) << program.err();
    EXPECT_TRUE(accepted_on(*backup, 300s)) << program.err();
    program.send_signal(SIGTERM);
    const ProgramResult r = program.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The primary's token never went to the backup.
    for (const auto& request : backup->requests())
        for (const auto& [name, value] : request.headers)
            if (name == "Authorization") {
                EXPECT_EQ(value, "Bearer rig7.backup-token");
            }
}

} // namespace
} // namespace zelk
