// What the program says at the normal log level about pools that give it no
// work, as a user meets it: a run without --rpc warns that all work goes to
// the developer pool, and a due lane whose pool cannot be reached is named
// with its pool's host and the cause after a few seconds, not only at level
// debug, and the monitoring API says why the GPUs wait.

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_request.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

const std::string NO_OPERATOR_POOL =
    "  WARN   no operator pool: all work goes to the developer pool \u00B7 give your pool's "
    "https:// URL with --rpc\n";

test::ProgramOptions unreachable_developer_pool(std::vector<std::string> args) {
    test::ProgramOptions options;
    options.args = std::move(args);
    // Nothing listens on port 1 of the pinned loopback host.
    options.env = {{"NO_COLOR", "1"},
                   {"ZELK_MINING_KEY", std::nullopt},
                   {"ZELK_EMULATED_GPUS", "1"},
                   {"ZELK_SANDBOX_DEVELOPER_PORT", "1"}};
    options.timeout = 300s;
    return options;
}

TEST(PoolNotices, UnreachableDeveloperPoolIsNamedWithItsCauseInTheLogAndTheApi) {
    test::RunningProgram program(test::zelk_binary_path,
                                 unreachable_developer_pool({"--api-bind", "127.0.0.1:0"}));
    const std::string announced = "INFO   api listening on http://127.0.0.1:";
    ASSERT_TRUE(program.wait_for_stderr(announced, 240s)) << program.err();
    // However long the first seconds of the wait take on this machine.
    ASSERT_TRUE(program.wait_for_stderr("developer pool unreachable for", 240s)) << program.err();
    const auto url_at = program.err().find("http://", program.err().find(announced));
    const std::string base =
        program.err().substr(url_at, program.err().find('\n', url_at) - url_at);
    const test::Reply summary = test::request(base + "api/v1/summary");
    const test::Reply metrics = test::request(base + "metrics");
    program.send_signal(SIGINT);
    const test::ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string err = test::mask_time_of_day(r.err);
    const auto warn = err.find(NO_OPERATOR_POOL);
    EXPECT_NE(warn, std::string::npos) << err;
    const auto notice = err.find("  WARN   developer pool unreachable for ");
    ASSERT_NE(notice, std::string::npos) << err;
    EXPECT_LT(warn, notice);
    const std::string line = err.substr(notice, err.find('\n', notice) - notice);
    EXPECT_NE(line.find(" s \u00B7 GPUs wait (fee policy: fail-closed) \u00B7 pool localhost:1 "
                        "\u00B7 Failed to connect to localhost port 1"),
              std::string::npos)
        << line;
    // Said once a minute at most, not on every retry.
    EXPECT_EQ(err.find("developer pool unreachable for", notice + line.size()), std::string::npos)
        << err;

    // The API says why the GPUs wait, and since when.
    ASSERT_EQ(summary.status, 200) << summary.error;
    const nlohmann::json body = nlohmann::json::parse(summary.body);
    EXPECT_EQ(body["state"], "waiting") << summary.body;
    const nlohmann::json& developer = body["lanes"][1];
    EXPECT_EQ(developer["lane"], "developer");
    ASSERT_TRUE(developer["waiting"].is_object()) << summary.body;
    EXPECT_EQ(developer["waiting"]["reason"], "unreachable");
    // The line came after 5 s of waiting; the snapshot may be one publishing
    // interval (250 ms) older than the line.
    EXPECT_GE(developer["waiting"]["seconds"].get<double>(), 4.7) << summary.body;
    EXPECT_TRUE(body["lanes"][0]["waiting"].is_null()) << summary.body;
    ASSERT_EQ(metrics.status, 200) << metrics.error;
    EXPECT_NE(metrics.body.find(
                  "zelk_lane_waiting_reason{lane=\"developer\",reason=\"unreachable\"} 1\n"),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("zelk_lane_waiting_seconds{lane=\"operator\"} 0\n"),
              std::string::npos)
        << metrics.body;
}

TEST(PoolNotices, NoWarningWithAnOperatorPool) {
    const test::ProgramResult r =
        test::run_program(test::zelk_binary_path,
                          unreachable_developer_pool(
                              {"--rpc", "https://127.0.0.1:2/zelk-rpc/", "--max-seconds", "1"}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Brackwyn ZELK Miner"), std::string::npos) << r.err;
}

} // namespace
} // namespace zelk
