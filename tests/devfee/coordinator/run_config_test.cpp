// The operator pools' endpoints: each pool's own credentials, else the
// primary's; key files read once, trimmed, and refused when shared.

#include "devfee/coordinator/run_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary directory for key files and a cleared ZELK_MINING_KEY, so a
// value in the caller's environment cannot change which token a pool gets.
class OperatorPoolEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelk-pools-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created
        // directory's path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::unsetenv("ZELK_MINING_KEY");
    }
    void TearDown() override {
        ::unsetenv("ZELK_MINING_KEY");
        fs::remove_all(dir_);
    }
    // Writes a key file and sets its mode. The default 0600 is accepted by the loader; the error
    // cases pass 0640 to trip the group-or-others check.
    std::string key_file(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path.string();
    }
    // A primary and two command-line backups with a coinbase but no keys, so each test adds only
    // the credentials it checks.
    static RunConfig three_pools() {
        RunConfig config;
        config.rpc = "https://a.test/zelk-rpc/";
        config.rpc_backups = {"https://b.test/zelk-rpc/", "https://c.test/zelk-rpc/"};
        config.coinbase = "cb-primary";
        return config;
    }
    fs::path dir_;
};

constexpr std::chrono::milliseconds TIMEOUT{1234};

TEST_F(OperatorPoolEndpoints, EachPoolHasItsOwnCredentialsOrThePrimarys) {
    RunConfig config = three_pools();
    config.key = "token-a";
    config.pool_settings.resize(3);
    // The surrounding spaces and newline are trimmed, giving "token-b".
    config.pool_settings[1].key_file = key_file("b.key", "  token-b\n");
    config.pool_settings[1].coinbase = "cb-b";
    const auto endpoints = operator_pool_endpoints(config, TIMEOUT);
    ASSERT_TRUE(endpoints) << endpoints.error().full_text();
    ASSERT_EQ(endpoints->size(), 3u);
    const auto& e = *endpoints;
    EXPECT_EQ(e[0].url, "https://a.test/zelk-rpc/");
    EXPECT_EQ(e[0].bearer_token, "token-a");
    EXPECT_EQ(e[0].coinbase, "cb-primary");
    EXPECT_EQ(e[1].url, "https://b.test/zelk-rpc/");
    EXPECT_EQ(e[1].bearer_token, "token-b");
    EXPECT_EQ(e[1].coinbase, "cb-b");
    // The third gives nothing of its own: the primary's.
    EXPECT_EQ(e[2].bearer_token, "token-a");
    EXPECT_EQ(e[2].coinbase, "cb-primary");
    // Every endpoint carries the submit timeout passed to operator_pool_endpoints.
    for (const auto& endpoint : e)
        EXPECT_EQ(endpoint.submit_timeout, TIMEOUT);
}

// With no key or key file anywhere, every pool takes the primary's token, here read from the
// environment.
TEST_F(OperatorPoolEndpoints, CommandLineBackupsShareThePrimarysTokenFromTheEnvironment) {
    ::setenv("ZELK_MINING_KEY", "env-token", 1);
    const auto endpoints = operator_pool_endpoints(three_pools(), TIMEOUT);
    ASSERT_TRUE(endpoints);
    for (const auto& endpoint : *endpoints) {
        EXPECT_EQ(endpoint.bearer_token, "env-token");
        EXPECT_EQ(endpoint.coinbase, "cb-primary");
    }
}

// The primary's key file wins over the environment and is what the second pool inherits. An
// explicit empty key on the third pool gives no bearer token instead of inheriting one.
TEST_F(OperatorPoolEndpoints, ThePrimarysKeyFileAndAnEmptyKey) {
    ::setenv("ZELK_MINING_KEY", "env-token", 1);
    RunConfig config = three_pools();
    config.pool_settings.resize(3);
    config.pool_settings[0].key_file = key_file("a.key", "token-a\n");
    config.pool_settings[2].key = ""; // no token at all for this pool
    const auto endpoints = operator_pool_endpoints(config, TIMEOUT);
    ASSERT_TRUE(endpoints) << endpoints.error().full_text();
    EXPECT_EQ((*endpoints)[0].bearer_token, "token-a");
    EXPECT_EQ((*endpoints)[1].bearer_token, "token-a");
    EXPECT_FALSE((*endpoints)[2].bearer_token);
}

// Each bad file is reported with its pool index and path, then the reason: loose permissions,
// nothing but whitespace, or bytes that are not UTF-8.
TEST_F(OperatorPoolEndpoints, KeyFileErrorsNameThePool) {
    const struct {
        const char* text;
        mode_t mode;
        const char* error; // after "pool[1].key_file <path>: "
    } cases[] = {
        {"token-b\n", 0640, "group or others may read or change it; run `chmod 600 "},
        {" \n", 0600, "the file is empty"},
        {"\xff\xfe", 0600, "the token must be UTF-8"},
    };
    for (const auto& c : cases) {
        RunConfig config = three_pools();
        config.pool_settings.resize(3);
        const std::string path = key_file("b.key", c.text, c.mode);
        config.pool_settings[1].key_file = path;
        const auto endpoints = operator_pool_endpoints(config, TIMEOUT);
        ASSERT_FALSE(endpoints) << c.error;
        EXPECT_TRUE(
            endpoints.error().full_text().starts_with("pool[1].key_file " + path + ": " + c.error))
            << endpoints.error().full_text();
    }
    // A key file that does not exist is also an error for its pool, checked here only by the
    // prefix naming pool[2].
    RunConfig missing = three_pools();
    missing.pool_settings.resize(3);
    missing.pool_settings[2].key_file = (dir_ / "none.key").string();
    const auto endpoints = operator_pool_endpoints(missing, TIMEOUT);
    ASSERT_FALSE(endpoints);
    EXPECT_TRUE(endpoints.error().full_text().starts_with("pool[2].key_file "));
}

} // namespace
} // namespace zelk
