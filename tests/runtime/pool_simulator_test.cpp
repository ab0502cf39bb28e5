// The simulator is the fixture of the pool tests; these check the parts of it
// that the other tests do not exercise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devfee/rpc_client.hpp"
#include "pool_test_support.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PoolSimulator, RequiresItsTokenAndKeepsTokensOutOfTheRecordFile) {
    // The record file name includes the process id, so test processes running at the same time do
    // not share a file. It is removed before and after the test.
    const auto record = std::filesystem::path(build_config::extra_ca_file).parent_path().parent_path() /
                        ("pool_simulator_record_" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(record);
    sim::SimulatorConfig config;
    config.token = "tok-123456";
    config.record_file = record;
    {
        auto sim = test::start_simulator(config);
        // This client sends no token at all (std::nullopt).
        auto anonymous = RpcClient::build(make_lane_endpoint(sim->url(), "", std::nullopt, 5s),
                                          RpcClientRole::TemplatePoller);
        auto denied = get_block_template(*anonymous, 0, std::nullopt);
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().full_text(), "HTTP 401 Unauthorized from " + sim->url());
        // This wrong token is a prefix of the real one, so the simulator must not accept a prefix
        // match.
        auto wrong = RpcClient::build(make_lane_endpoint(sim->url(), "", "tok-12345", 5s),
                                      RpcClientRole::TemplatePoller);
        EXPECT_FALSE(get_block_template(*wrong, 0, std::nullopt).has_value());
        auto right = RpcClient::build(make_lane_endpoint(sim->url(), "", "tok-123456", 5s),
                                      RpcClientRole::TemplatePoller);
        EXPECT_TRUE(get_block_template(*right, 0, std::nullopt).has_value());
        // In memory the header is kept as sent, for the tests.
        EXPECT_EQ(sim->requests().back().headers.size(), 4u);
    }
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // Because "tok-12345" is a prefix of the real token, this one check covers both the wrong
    // token and the right one.
    EXPECT_THAT(text.str(), Not(HasSubstr("tok-12345")));
    int lines = 0;
    for (std::string line; std::getline(text, line);) {
        ++lines;
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["method"], "quillmar_getBlockTemplate");
        // The params are recorded as the text of a JSON array, not as an array.
        EXPECT_EQ(j["params"], "[\"\"]");
        for (const auto& h : j["headers"])
            if (h[0] == "Authorization") {
                // Every recorded Authorization value begins with "Bearer <" rather than a token.
                EXPECT_THAT(h[1].get<std::string>(), ::testing::StartsWith("Bearer <"));
            }
    }
    // One line per request, including the two rejected ones.
    EXPECT_EQ(lines, 3);
    std::filesystem::remove(record);
}

TEST(PoolSimulator, FaultsFromTheCommandLine) {
    struct Case {
        std::string text;
        bool ok;
        sim::Fault fault;
        std::uint64_t count;
    };
    // A fault name alone means a count of 1. An unknown name, a non-numeric count or an empty
    // count after the colon is rejected.
    const Case cases[] = {
        {"401", true, sim::Fault::Http401, 1},        {"drop:3", true, sim::Fault::DropConnection, 3},
        {"preparing:2", true, sim::Fault::Preparing, 2}, {"delay", true, sim::Fault::Delay, 1},
        {"nonce-index:1", true, sim::Fault::NonceFieldIndex, 1},
        {"teapot", false, {}, 0},                     {"500:x", false, {}, 0},
        {"500:", false, {}, 0},
    };
    for (const auto& c : cases) {
        auto rule = sim::parse_fault(c.text);
        ASSERT_EQ(rule.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(rule->fault, c.fault) << c.text;
        EXPECT_EQ(rule->count, c.count) << c.text;
    }
}

TEST(PoolSimulator, ServesOnLoopbackOnly) {
    sim::SimulatorConfig config;
    // Binding to every interface must make start fail, even with a valid certificate and key.
    config.bind_address = "0.0.0.0";
    config.cert_file = test::trusted_pki().server_cert;
    config.key_file = test::trusted_pki().server_key;
    sim::PoolSimulator simulator(config);
    auto started = simulator.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_THAT(started.error().full_text(), HasSubstr("loopback only"));
}

} // namespace
} // namespace zelk
