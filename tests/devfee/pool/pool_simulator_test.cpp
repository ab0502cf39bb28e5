// The simulator is the fixture of the pool tests; these check the parts of it
// that the other tests do not exercise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devfee/pool/rpc_client.hpp"
#include "pool_test_support.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PoolSimulator, RequiresItsTokenAndKeepsTokensOutOfTheRecordFile) {
    // The process id in the file name keeps parallel runs apart. The file is removed both before
    // and after the test.
    const auto record =
        std::filesystem::path(build_config::extra_ca_file).parent_path().parent_path() /
        ("pool_simulator_record_" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(record);
    sim::SimulatorConfig config;
    config.token = "tok-123456";
    config.record_file = record;
    {
        // The simulator lives only inside this block, so the record file is read after it has been
        // torn down.
        auto sim = test::start_simulator(config);
        auto anonymous = RpcClient::build(make_lane_endpoint(sim->url(), "", std::nullopt, 5s),
                                          RpcClientRole::TemplatePoller);
        auto denied = get_block_template(*anonymous, 0, std::nullopt);
        ASSERT_FALSE(denied.has_value());
        // A request without a token gets a 401, and the error text names the simulator's URL.
        EXPECT_EQ(denied.error().full_text(), "HTTP 401 Unauthorized from " + sim->url());
        // "tok-12345" is a prefix of the real token and is refused all the same.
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
    // Checking for the shorter prefix also excludes the full token, which contains it.
    EXPECT_THAT(text.str(), Not(HasSubstr("tok-12345")));
    int lines = 0;
    for (std::string line; std::getline(text, line);) {
        ++lines;
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["method"], "quillmar_getBlockTemplate");
        // params are recorded as one JSON string, not as an array.
        EXPECT_EQ(j["params"], "[\"\"]");
        for (const auto& h : j["headers"])
            if (h[0] == "Authorization") {
                // The Authorization value is replaced by a placeholder, while the scheme word is
                // kept.
                EXPECT_THAT(h[1].get<std::string>(), ::testing::StartsWith("Bearer <"));
            }
    }
    // There is one line per request, refused ones included: the two denied and the one accepted.
    EXPECT_EQ(lines, 3);
    std::filesystem::remove(record);
}

TEST(PoolSimulator, FaultsFromTheCommandLine) {
    struct Case {
        std::string text;
        bool ok;
        sim::Fault fault = sim::Fault::Http500;
        std::uint64_t count = 0;
        std::optional<std::uint64_t> retry = std::nullopt;
        std::chrono::milliseconds delay = 0ms;
    };
    // Without ":n" the count is 1. The "=value" part means the retry hint for preparing,
    // milliseconds for delay, and size for the oversized and nesting faults. Unknown names, empty,
    // zero or non-numeric counts, a value on 500 and a negative delay are all rejected.
    const Case cases[] = {
        {"401", true, sim::Fault::Http401, 1},
        {"drop:3", true, sim::Fault::DropConnection, 3},
        {"preparing:2", true, sim::Fault::Preparing, 2},
        {"preparing=400:2", true, sim::Fault::Preparing, 2, 400},
        {"delay", true, sim::Fault::Delay, 1, std::nullopt, 3000ms},
        {"delay=250", true, sim::Fault::Delay, 1, std::nullopt, 250ms},
        {"nonce-index:1", true, sim::Fault::NonceFieldIndex, 1},
        {"oversized", true, sim::Fault::Oversized, 1},
        {"oversized-chunked=5000:2", true, sim::Fault::OversizedChunked, 2},
        {"deep-nesting=70", true, sim::Fault::DeepNesting, 1},
        {"teapot", false},
        {"500:x", false},
        {"500:", false},
        {"500:0", false},
        {"500=1", false},
        {"delay=-5", false},
    };
    for (const auto& c : cases) {
        auto rule = sim::parse_fault(c.text);
        ASSERT_EQ(rule.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(rule->fault, c.fault) << c.text;
        EXPECT_EQ(rule->count, c.count) << c.text;
        EXPECT_EQ(rule->retry_in_ms, c.retry) << c.text;
        // delay is compared only for Delay faults, because the table leaves it at 0ms for the
        // rest.
        if (c.fault == sim::Fault::Delay) {
            EXPECT_EQ(rule->delay, c.delay) << c.text;
        }
    }
    // An "@" suffix names a method, no suffix leaves the method empty, and an unknown suffix is
    // rejected.
    EXPECT_EQ(sim::parse_fault("delay=1500:9@submit")->method, "quillmar_submitBlock");
    EXPECT_EQ(sim::parse_fault("500@template")->method, "quillmar_getBlockTemplate");
    EXPECT_EQ(sim::parse_fault("500:2")->method, "");
    EXPECT_FALSE(sim::parse_fault("500@other").has_value());
    // The default sizes are 2u << 20 = 2097152 for oversized and 100000 for deep-nesting.
    EXPECT_EQ(sim::parse_fault("oversized")->size, 2u << 20);
    EXPECT_EQ(sim::parse_fault("oversized-chunked=5000")->size, 5000u);
    EXPECT_EQ(sim::parse_fault("deep-nesting")->size, 100000u);
    EXPECT_EQ(sim::parse_fault("deep-nesting=70")->size, 70u);
}

TEST(PoolSimulator, SingleUseTemplatesAreConsumedAndRotationReleasesLongPolls) {
    sim::SimulatorConfig config;
    config.target_bits = 2;
    config.rotation = 0ms;
    auto sim = test::start_simulator(config);
    auto client = RpcClient::build(make_lane_endpoint(sim->url(), "", std::nullopt, 5s),
                                   RpcClientRole::ShareSubmitter);
    auto first = get_block_template(*client, 0, std::nullopt);
    auto second = get_block_template(*client, 0, std::nullopt);
    ASSERT_TRUE(first && second);
    // Two fetches of unchanged work return distinct ids over identical pow fields.
    EXPECT_NE(first->template_id, second->template_id); // each answer is a new capability
    EXPECT_EQ(first->pow_fields, second->pow_fields);   // for the same work

    std::vector<u128> hits;
    for (u128 n = 0; hits.size() < 2 && n < 1000; ++n)
        if (meets_target(pow_digest(first->pow_fields, n), first->difficulty_target))
            hits.push_back(n);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_TRUE(submit_block(*client, first->template_id, hits[0], 5s).has_value());
    // The first id was already used by the accepted share, so this share is refused, its error
    // carries -32010, and the simulator counts it as stale.
    auto consumed = submit_block(*client, first->template_id, hits[1], 5s);
    ASSERT_FALSE(consumed.has_value());
    EXPECT_THAT(consumed.error().full_text(), HasSubstr("-32010"));
    // The same nonce is accepted under the second id, which gives two accepted shares and one
    // stale in total.
    EXPECT_TRUE(submit_block(*client, second->template_id, hits[1], 5s).has_value());
    EXPECT_EQ(sim->shares().accepted, 2u);
    EXPECT_EQ(sim->shares().stale, 1u);

    // A long-poll on the current work is answered as soon as the work changes.
    std::thread rotate([&] {
        std::this_thread::sleep_for(200ms);
        sim->rotate();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto next = get_block_template(*client, 20000, second->template_id);
    const auto took = std::chrono::steady_clock::now() - t0;
    rotate.join();
    ASSERT_TRUE(next.has_value());
    // A rotation moves the height up by one and changes the pow fields.
    EXPECT_EQ(next->height, second->height + 1);
    EXPECT_NE(next->pow_fields, second->pow_fields);
    // The 150ms floor shows the poll really waited. The 10s cap shows the rotation, and not the
    // poll's own limit, ended the wait.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 10s);
}

TEST(PoolSimulator, ServesOnLoopbackOnly) {
    sim::SimulatorConfig config;
    // A wildcard address is refused at start even though a certificate and key are supplied.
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
