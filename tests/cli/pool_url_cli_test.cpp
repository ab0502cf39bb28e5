// Pool URLs as a user meets them: anything but an https:// URL with a host is
// a usage error (status 2) whose first line names the option, the value and
// the form that works; nothing is mined, nothing is sent.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

// One refused pool URL: the arguments given, and the exact text expected as the first line of
// standard error; name also labels the instantiated test.
struct UrlCase {
    const char* name;
    std::vector<std::string> args;
    std::string first_line; // of standard error
};

// gtest finds this by argument-dependent lookup and prints only the case name in failure messages,
// not the raw fields.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class PoolUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(PoolUrls, AreRefusedWithAHint) {
    const UrlCase& c = GetParam();
    const test::ProgramResult r = test::run_zelk({.args = c.args});
    ASSERT_FALSE(r.timed_out);
    // Status 2 marks a usage error from the parser, apart from status 1, which the other CLI tests
    // expect from checks made after parsing.
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // find gives npos when there is no newline, and substr(0, npos) then takes all of standard
    // error, so a one-line output still compares whole.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
    // The leading newline demands that the usage text start on a later line, after the first line
    // that was compared.
    EXPECT_NE(r.err.find("\nUsage: brackwyn-zelk"), std::string::npos) << r.err;
    // The run never started: no banner, no log line.
    EXPECT_EQ(r.err.find("Brackwyn ZELK Miner"), std::string::npos) << r.err;
    // No ERROR log line: the refusal comes from parsing, not from the run's own final error.
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
}

const std::string EXAMPLE = "give an https:// URL, such as https://pool.example:443/zelk-rpc/";

// The lambda names each test after its case, such as Cli/PoolUrls.AreRefusedWithAHint/plain_http.
INSTANTIATE_TEST_SUITE_P(
    Cli, PoolUrls,
    ::testing::Values(
        UrlCase{"host_and_port_without_scheme",
                {"--rpc", "127.0.0.1:60655"},
                "--rpc: `127.0.0.1:60655` has no scheme: pool URLs are https:// URLs, such as "
                "https://127.0.0.1:60655/zelk-rpc/"},
        UrlCase{"plain_http",
                {"--rpc", "http://127.0.0.1:28993/zelk-rpc/", "--key", "SECRETtoken123.rig7"},
                "--rpc: `http://127.0.0.1:28993/zelk-rpc/` is plain http, which would send the "
                "bearer token and the shares in clear text: pools are reached over https:// only "
                "(https://127.0.0.1:28993/zelk-rpc/)"},
        UrlCase{"plain_http_upper_case",
                {"--rpc=HTTP://pool.example/zelk-rpc/"},
                "--rpc: `HTTP://pool.example/zelk-rpc/` is plain http, which would send the "
                "bearer token and the shares in clear text: pools are reached over https:// only "
                "(https://pool.example/zelk-rpc/)"},
        UrlCase{"stratum",
                {"--rpc", "stratum+tcp://pool.example:3333"},
                "--rpc: `stratum+tcp://pool.example:3333` is a stratum URL: this miner speaks "
                "JSON-RPC over https:// only; ask the pool for its https:// endpoint"},
        UrlCase{"empty", {"--rpc", ""}, "--rpc: the pool URL is empty: " + EXAMPLE},
        UrlCase{"empty_attached",
                {"--rpc=", "--devfee-info"},
                "--rpc: the pool URL is empty: " + EXAMPLE},
        UrlCase{"not_a_url", {"--rpc", "notaurl"}, "--rpc: `notaurl` is not a URL: " + EXAMPLE},
        UrlCase{"no_host",
                {"--rpc", "https://"},
                "--rpc: `https://` is not a valid URL (No host part in the URL): " + EXAMPLE},
        UrlCase{"other_scheme",
                {"--rpc", "ftp://pool.example/"},
                "--rpc: `ftp://pool.example/` has the scheme ftp: pool URLs are https:// URLs, "
                "such as https://pool.example:443/zelk-rpc/"},
        UrlCase{"backup_not_a_url",
                {"--rpc", "https://pool.example/zelk-rpc/", "--rpc-backup", "notaurl"},
                "--rpc-backup: `notaurl` is not a URL: " + EXAMPLE},
        UrlCase{"backup_plain_http",
                {"--rpc-backup=http://backup.example:8080/"},
                "--rpc-backup: `http://backup.example:8080/` is plain http, which would send the "
                "bearer token and the shares in clear text: pools are reached over https:// only "
                "(https://backup.example:8080/)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers an upper-case scheme and host, an explicit port and a bracketed IPv6 literal, each given
// to both --rpc and --rpc-backup.
TEST(PoolUrls, HttpsUrlsWithAHostAreTaken) {
    for (const char* url : {"https://pool.example/zelk-rpc/", "https://127.0.0.1:8443/zelk-rpc/",
                            "HTTPS://Pool.Example:443/", "https://[::1]:8443/zelk-rpc/"}) {
        const test::ProgramResult r =
            test::run_zelk({.args = {"--devfee-info", "--rpc", url, "--rpc-backup", url}});
        EXPECT_EQ(r.exit_status, 0) << url << "\n" << r.err;
        // An empty standard error means no refusal and no warning for any of these forms.
        EXPECT_EQ(r.err, "") << url;
    }
}

} // namespace
} // namespace zelk
