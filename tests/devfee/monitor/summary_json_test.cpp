// The /api/v1/summary body and the pool host the snapshot may show.

#include "devfee/monitor/summary_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devfee/monitor/pool_host.hpp"
#include "snapshot_fixture.hpp"

namespace zelk {
namespace {

using nlohmann::json;

TEST(SummaryJson, MembersOfTheFixture) {
    const std::string text = summary_json(test::two_gpu_snapshot());
    // Fixed member order, numbers as numbers.
    EXPECT_TRUE(text.starts_with(
        R"j({"version":"0.2.5","build":"host","uptime_seconds":61.5,"state":"mining","run_id":"00000000075bcd15","rig":"rig7","fee":{)j"))
        << text;
    const json body = json::parse(text);
    EXPECT_EQ(body["fee"], json::parse(R"j({"due_lane":"operator",
                "developer_completed_nonces":4194304.0,"developer_completed_nonces_exact":"4194304",
                "operator_completed_nonces":3000000.0,"operator_completed_nonces_exact":"3000000",
                "phase_remainder_nonces":76691776.0,"phase_remainder_nonces_exact":"76691776"})j"));
    ASSERT_EQ(body["gpus"].size(), 2u);
    EXPECT_EQ(body["gpus"][0], json::parse(R"j({"ordinal":0,
        "name":"ZELK CUDA emulation 0 (CPU threads, not a GPU)","bus_id":"0000:10:00.0",
        "hashrate_hs":70000.0,"average_hashrate_hs":68250.5,"kernel_efficiency_percent":98.5,
        "completed_nonces":4000000.0,"completed_nonces_exact":"4000000","kernel_seconds":57.25,
        "batch_size":131072,"temperature_celsius":64,"power_watts":212.5,
        "candidates":{"expected":0.0,"observed":0},"state":"mining","pause_reason":null,
        "heat_pauses":0,"quarantines":0,"quarantine_reason":null})j"));

    EXPECT_EQ(body["gpus"][1]["state"], "quarantined");
    EXPECT_EQ(body["gpus"][1]["pause_reason"], "heat");
    EXPECT_EQ(body["gpus"][1]["heat_pauses"], 1);
    EXPECT_EQ(body["gpus"][1]["quarantines"], 2);
    EXPECT_EQ(body["gpus"][1]["quarantine_reason"],
              "GPU1 search failed: CUDA error 719: unspecified launch failure");
    // Unknown facts are null, not left out.
    EXPECT_TRUE(body["gpus"][1]["bus_id"].is_null());
    EXPECT_TRUE(body["gpus"][1]["temperature_celsius"].is_null());
    EXPECT_TRUE(body["gpus"][1]["power_watts"].is_null());
    ASSERT_EQ(body["lanes"].size(), 2u);
    EXPECT_EQ(body["lanes"][0], json::parse(R"j({"lane":"operator","pool":"127.0.0.1:40123",
        "worker":"rig7","active":true,
        "job":{"id":"ap12-3","age_seconds":4.5,"kind":"ReusableShareJob"},
        "shares":{"accepted":38,"stale":2,"rejected":1,"duplicate":0,"timeout":3,"pending":1},
        "last_error":{"kind":"Stale","uptime_seconds":42.25},"waiting":null,
        "candidates":{"expected":0.0,"observed":0}})j"));
    EXPECT_EQ(body["lanes"][1]["lane"], "developer");
    EXPECT_FALSE(body["lanes"][1]["active"].get<bool>());
    EXPECT_TRUE(body["lanes"][1]["job"].is_null());
    EXPECT_TRUE(body["lanes"][1]["last_error"].is_null());
    EXPECT_EQ(body["totals"], json::parse(R"j({"hashrate_hs":135000.0,
        "average_hashrate_hs":130250.5,"kernel_efficiency_percent":97.75,
        "completed_nonces":7194304.0,"completed_nonces_exact":"7194304"})j"));
}

TEST(SummaryJson, StatesAndLanes) {
    const struct {
        RunState state;
        const char* name;
    } states[] = {{RunState::Starting, "starting"},
                  {RunState::Mining, "mining"},
                  {RunState::WaitingForDueLane, "waiting"},
                  {RunState::Stopping, "stopping"},
                  {RunState::Paused, "paused"}};
    RunSnapshot s = test::two_gpu_snapshot();
    for (const auto& c : states) {
        s.state = c.state;
        EXPECT_EQ(json::parse(summary_json(s))["state"], c.name);
    }
    s.due_lane = Lane::Developer;
    EXPECT_EQ(json::parse(summary_json(s))["fee"]["due_lane"], "developer");
}

TEST(SummaryJson, TheWaitForADueLaneSaysWhyAndHowLong) {
    RunSnapshot s = test::two_gpu_snapshot();
    s.state = RunState::WaitingForDueLane;
    s.due_lane = Lane::Developer;
    s.lanes[lane_index(Lane::Developer)].waiting_reason = WaitReason::Unreachable;
    s.lanes[lane_index(Lane::Developer)].waiting_seconds = 183.5;
    const json body = json::parse(summary_json(s));
    EXPECT_EQ(body["lanes"][1]["waiting"], json::parse(R"j({"reason":"unreachable",
        "seconds":183.5})j"));
    EXPECT_TRUE(body["lanes"][0]["waiting"].is_null());
}

TEST(SummaryJson, ExpectedAndObservedCandidatesPerGpuAndPerLane) {
    RunSnapshot s = test::two_gpu_snapshot();
    s.gpus[0].candidates_expected = {20.5, 1.25};
    s.gpus[0].candidates_observed = {19, 2};
    s.gpus[1].candidates_expected = {12.0, 0.75};
    s.gpus[1].candidates_observed = {0, 0};
    const json body = json::parse(summary_json(s));
    EXPECT_EQ(body["gpus"][0]["candidates"], json::parse(R"j({"expected":21.75,"observed":21})j"));
    EXPECT_EQ(body["gpus"][1]["candidates"], json::parse(R"j({"expected":12.75,"observed":0})j"));
    EXPECT_EQ(body["lanes"][0]["candidates"], json::parse(R"j({"expected":32.5,"observed":19})j"));
    EXPECT_EQ(body["lanes"][1]["candidates"], json::parse(R"j({"expected":2.0,"observed":2})j"));
}

TEST(SummaryJson, LargestCountsAreExactInTextAndNearestInNumbers) {
    RunSnapshot s = test::two_gpu_snapshot();
    s.operator_completed = U128_MAX;
    s.phase_remainder = 0;
    s.gpus[0].completed = U128_MAX;
    s.totals.completed = make_u128(0, 1); // 2^64, past what a double holds exactly in 53 bits
    const std::string text = summary_json(s);
    const json body = json::parse(text);
    EXPECT_EQ(body["fee"]["operator_completed_nonces_exact"],
              "340282366920938463463374607431768211455");
    EXPECT_EQ(body["gpus"][0]["completed_nonces_exact"], "340282366920938463463374607431768211455");
    EXPECT_EQ(body["fee"]["phase_remainder_nonces_exact"], "0");
    EXPECT_EQ(body["totals"]["completed_nonces_exact"], "18446744073709551616");
    EXPECT_NE(text.find(R"j("operator_completed_nonces":3.402823669209385e+38,)j"),
              std::string::npos)
        << text;
    EXPECT_DOUBLE_EQ(body["totals"]["completed_nonces"].get<double>(), 18446744073709551616.0);
}

TEST(SummaryJson, NamesThatAreNotUtf8AreReplacedNotFatal) {
    RunSnapshot s = test::two_gpu_snapshot();
    s.gpus[1].name = "bad \xff name";
    s.lanes[0].worker = "quote \" back \\ newline \n";
    const json body = json::parse(summary_json(s));
    EXPECT_EQ(body["gpus"][1]["name"], "bad \xEF\xBF\xBD name");
    EXPECT_EQ(body["lanes"][0]["worker"], "quote \" back \\ newline \n");
}

TEST(PoolHost, HostAndPortOnly) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://pool.example.org:8443/zelk-rpc/", "pool.example.org:8443"},
        {"https://pool.example.org/zelk-rpc/", "pool.example.org"},
        // User information, query and fragment can carry secrets: never shown.
        {"https://wallet.rig7:s3cret@pool.example.org:8443/zelk-rpc/?key=s3cret#s3cret",
         "pool.example.org:8443"},
        {"https://[::1]:9000/zelk-rpc/", "[::1]:9000"},
        {"pool.example.org:3333", "pool.example.org:3333"},
        // Text that is no URL is not echoed.
        {"s3cret token with spaces", "(unparsable URL)"},
        {"", "(unparsable URL)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api_pool_host(c.url), c.shown) << c.url;
}

} // namespace
} // namespace zelk
