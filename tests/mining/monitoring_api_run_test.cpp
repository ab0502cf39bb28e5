// The monitoring API as an operator meets it: the built program on an emulated
// GPU against pool simulators on 127.0.0.1, asked to serve its API on a free
// loopback port, read with a real HTTP client.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/coordinator/statistics.hpp"
#include "http_request.hpp"
#include "mining_program.hpp"
#include "pool_test_support.hpp"
#include "promtool_check.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

constexpr const char* OPERATOR_TOKEN = "s3cr3tpart.rig7";
constexpr const char* API_TOKEN = "api-t0ken-for-the-test";

// The value of the sample `series` (name and labels as written) in a /metrics
// body, if it has one.
std::optional<double> sample(const std::string& body, const std::string& series) {
    const std::string head = "\n" + series + " ";
    const auto at = body.find(head);
    if (at == std::string::npos) return std::nullopt;
    return std::stod(body.substr(at + head.size(), body.find('\n', at + 1) - at - head.size()));
}

// The number after `key ` in the line of `text` that starts at `from`.
std::optional<std::string> field_after(const std::string& text, std::size_t from,
                                       const std::string& key) {
    const auto line_end = text.find('\n', from);
    const auto at = text.find(" " + key + " ", from);
    if (at == std::string::npos || at > line_end) return std::nullopt;
    const auto begin = at + key.size() + 2;
    return text.substr(begin, text.find_first_not_of("0123456789", begin) - begin);
}

TEST(MonitoringApiRun, ServesTheRunItWatchesAndNoSecret) {
    sim::SimulatorConfig developer_config;
    developer_config.target_bits = 10;
    auto developer_pool = test::start_simulator(developer_config); // single-use templates
    auto operator_pool = test::start_simulator(developer_config);
    test::ProgramOptions options = test::mining_options(
        *developer_pool,
        {"--rpc", operator_pool->url(), "--key", OPERATOR_TOKEN, "--log-level", "debug",
         "--hashrate-every", "0", "--vesk-long-poll-wait-ms", "0", "--api-bind", "127.0.0.1:0",
         "--api-token", API_TOKEN, "--rig-name", "rig \"seven\""});
    options.env["ZELK_API_TOKEN"] = std::nullopt;
    test::RunningProgram program(test::zelk_binary_path, options);

    const std::string announced = "INFO   api listening on http://127.0.0.1:";
    ASSERT_TRUE(program.wait_for_stderr(announced, 60s)) << program.err();
    const auto url_at = program.err().find("http://", program.err().find(announced));
    const std::string base =
        program.err().substr(url_at, program.err().find('\n', url_at) - url_at);
    ASSERT_TRUE(base.ends_with("/")) << base;
    const std::vector<std::string> bearer = {std::string("Authorization: Bearer ") + API_TOKEN};

    // Let the developer lane find shares, then run dry: its pool stops giving
    // work, so the numbers stop moving once the last share is answered.
    ASSERT_TRUE(test::ended_within(60s, [&] { return developer_pool->shares().accepted > 0; }))
        << program.err();
    sim::FaultRule dry;
    dry.fault = sim::Fault::Http500;
    dry.method = "quillmar_getBlockTemplate";
    dry.count = 1'000'000;
    developer_pool->inject(dry);
    nlohmann::json summary;
    const bool settled = test::ended_within(60s, [&] {
        const test::Reply reply = test::request(base + "api/v1/summary", "GET", bearer);
        if (reply.status != 200) return false;
        summary = nlohmann::json::parse(reply.body);
        const auto& developer = summary["lanes"][1];
        // Waiting alone is not enough: between two templates the lane also
        // waits before its pool has refused anything.
        return summary["state"] == "waiting" && developer["shares"]["pending"] == 0 &&
               developer["shares"]["accepted"] == developer_pool->shares().accepted &&
               developer["last_error"].is_object();
    });
    ASSERT_TRUE(settled) << summary.dump(2);
    EXPECT_EQ(summary["version"], "0.2.5");
    EXPECT_EQ(summary["build"], "host");
    EXPECT_EQ(summary["rig"], "rig \"seven\"");
    const std::string run_id = summary["run_id"];
    EXPECT_EQ(run_id.size(), 16u);
    EXPECT_EQ(run_id.find_first_not_of("0123456789abcdef"), std::string::npos) << run_id;
    EXPECT_EQ(summary["fee"]["due_lane"], "developer");
    ASSERT_EQ(summary["gpus"].size(), 1u);
    EXPECT_EQ(summary["gpus"][0]["ordinal"], 0);
    EXPECT_GT(summary["gpus"][0]["average_hashrate_hs"].get<double>(), 0.0);
    EXPECT_EQ(summary["lanes"][0]["lane"], "operator");
    EXPECT_EQ(summary["lanes"][0]["worker"], "rig7");
    EXPECT_EQ(summary["lanes"][1]["worker"], "brackwyn-devfee");
    EXPECT_EQ(summary["lanes"][1]["pool"], "localhost:" + std::to_string(developer_pool->port()));
    EXPECT_EQ(summary["lanes"][1]["last_error"]["kind"], "Other");
    // The dry pool's 500s: the GPUs wait for the developer lane, and say why.
    EXPECT_EQ(summary["lanes"][1]["waiting"]["reason"], "pool_error") << summary.dump(2);
    // The emulated GPU found candidates as its completed nonces and the
    // targets made likely; the lanes add up the GPUs'.
    const auto& candidates = summary["gpus"][0]["candidates"];
    EXPECT_GT(candidates["expected"].get<double>(), 0.0) << summary.dump(2);
    EXPECT_FALSE(implausibly_few_candidates(candidates["expected"].get<double>(),
                                            candidates["observed"].get<std::uint64_t>()))
        << summary.dump(2);
    EXPECT_EQ(summary["lanes"][0]["candidates"]["observed"].get<std::uint64_t>() +
                  summary["lanes"][1]["candidates"]["observed"].get<std::uint64_t>(),
              candidates["observed"].get<std::uint64_t>());

    const test::Reply metrics = test::request(base + "metrics", "GET", bearer);
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("zelk_"), std::string::npos) << metrics.body;
    if (test::promtool_available()) {
        const test::PromtoolVerdict verdict = test::promtool_check_metrics(metrics.body);
        EXPECT_EQ(verdict.status, 0) << verdict.output;
    } else {
        std::printf("promtool not found: the metrics were not checked with it "
                    "(scripts/setup installs the Debian package prometheus)\n");
    }
    // The fleet's metrics of the same settled run: the rig's name, the
    // process, the developer lane's shares per GPU and their round trips, and
    // its pool down with the template errors that say so.
    const std::string& body = metrics.body;
    EXPECT_NE(body.find(R"m(,rig="rig \"seven\""} 1)m"), std::string::npos) << body;
    const auto& shares = summary["lanes"][1]["shares"];
    const double accepted = shares["accepted"].get<double>();
    double answered = 0; // every verdict: each has a round trip
    for (const char* verdict : {"accepted", "stale", "rejected", "duplicate", "timeout"})
        answered += shares[verdict].get<double>();
    EXPECT_EQ(sample(body, R"m(zelk_gpu_shares_total{gpu="0",result="accepted"})m"),
              accepted + summary["lanes"][0]["shares"]["accepted"].get<double>());
    EXPECT_EQ(sample(body, R"m(zelk_share_submit_duration_seconds_count{lane="developer"})m"),
              answered);
    EXPECT_EQ(
        sample(body, R"m(zelk_share_submit_duration_seconds_bucket{lane="developer",le="+Inf"})m"),
        answered);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto last_accepted =
        sample(body, R"m(zelk_last_accepted_share_timestamp_seconds{lane="developer"})m");
    ASSERT_TRUE(last_accepted) << body;
    EXPECT_LT(std::abs(now - *last_accepted), 600.0);
    const auto started = sample(body, "process_start_time_seconds");
    ASSERT_TRUE(started) << body;
    EXPECT_LE(*started, *last_accepted);
    EXPECT_LT(now - *started, 900.0);
    EXPECT_GT(sample(body, "process_open_fds").value_or(0), 2.0);
    EXPECT_GT(sample(body, "process_resident_memory_bytes").value_or(0), 1e6);
    const std::string developer_pool_labels = fmt::format(
        R"m(lane="developer",pool="localhost:{}",role="primary")m", developer_pool->port());
    EXPECT_EQ(sample(body, "zelk_pool_up{" + developer_pool_labels + "}"), 0.0) << body;
    EXPECT_EQ(sample(body, "zelk_pool_active{" + developer_pool_labels + "}"), 1.0) << body;
    EXPECT_GT(
        sample(body,
               R"m(zelk_pool_errors_total{lane="developer",operation="template",kind="Other"})m")
            .value_or(0),
        0.0)
        << body;
    EXPECT_GE(
        sample(body, R"m(zelk_gpu_candidates_total{gpu="0",outcome="submitted"})m").value_or(0),
        accepted);

    const test::Reply page = test::request(base);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<svg"), std::string::npos);

    // Without the token, with a wrong one, with another method, elsewhere.
    struct Refusal {
        std::string path, method;
        std::vector<std::string> headers;
        long status;
    };
    const std::vector<Refusal> refusals = {
        {"metrics", "GET", {}, 401},
        {"api/v1/summary", "GET", {"Authorization: Bearer wrong"}, 401},
        {"api/v1/summary", "POST", bearer, 405},
        {"nothing-here", "GET", bearer, 404},
    };
    std::vector<std::string> bodies = {summary.dump(), metrics.body, page.body};
    for (const Refusal& r : refusals) {
        const test::Reply reply = test::request(base + r.path, r.method, r.headers);
        EXPECT_EQ(reply.status, r.status) << r.method << " " << r.path;
        bodies.push_back(reply.headers + reply.body);
    }

    program.send_signal(SIGINT);
    const test::ProgramResult result = program.finish();
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;

    // No secret anywhere: not the operator's token, not the API token, not the
    // developer payout.
    bodies.push_back(result.err);
    bodies.push_back(result.out);
    const std::string payout = fee_policy().developer_payout;
    for (const std::string& text : bodies) {
        EXPECT_EQ(text.find("s3cr3tpart"), std::string::npos) << text;
        EXPECT_EQ(text.find(API_TOKEN), std::string::npos) << text;
        EXPECT_EQ(text.find(payout), std::string::npos) << text;
    }

    // The last numbers the API showed are the run's final ones.
    const auto final_line = result.err.rfind("STAT   ");
    ASSERT_NE(final_line, std::string::npos) << result.err;
    EXPECT_EQ(field_after(result.err, final_line, "dev_A"),
              std::to_string(summary["lanes"][1]["shares"]["accepted"].get<std::uint64_t>()));
    EXPECT_EQ(field_after(result.err, final_line, "dev_nonces"),
              summary["fee"]["developer_completed_nonces_exact"].get<std::string>());
    EXPECT_EQ(field_after(result.err, final_line, "user_nonces"),
              summary["fee"]["operator_completed_nonces_exact"].get<std::string>());
}

} // namespace
} // namespace zelk
