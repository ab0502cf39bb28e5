// GPU protection as a user meets it: the built program on two emulated GPUs
// against pool simulators, with a GPU that runs hot (--temp-limit) or
// misbehaves (--gpu-fault). The emulated GPUs take their temperatures from a
// file the test rewrites while the program runs (a GPU left out of it has an
// unreadable sensor), and their faults from
// ZELK_EMULATED_GPU_FAULTS (sandbox builds only).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_request.hpp"
#include "mining_program.hpp"
#include "pool_test_support.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::ProgramResult;

sim::SimulatorConfig pool_config(bool reusable_ids) {
    sim::SimulatorConfig config;
    config.target_bits = 10;
    config.reusable_ids = reusable_ids;
    return config;
}

// A temperature file the emulated management library reads at every query.
class TemperatureFile {
public:
    explicit TemperatureFile(const std::string& text)
        : path_(::testing::TempDir() + "zelk_gpu_protection_temperatures") {
        write(text);
    }
    ~TemperatureFile() { std::remove(path_.c_str()); }
    TemperatureFile(const TemperatureFile&) = delete;
    TemperatureFile& operator=(const TemperatureFile&) = delete;

    // Written beside and renamed, so that a reading never sees half a file.
    void write(const std::string& text) {
        const std::string next = path_ + ".next";
        std::ofstream(next) << text;
        std::rename(next.c_str(), path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The URL of the monitoring API the program announced.
std::string api_base(test::RunningProgram& program) {
    const std::string announced = "INFO   api listening on http://127.0.0.1:";
    if (!program.wait_for_stderr(announced, 120s)) return {};
    const std::string err = program.err();
    const auto url_at = err.find("http://", err.find(announced));
    return err.substr(url_at, err.find('\n', url_at) - url_at);
}

nlohmann::json summary(const std::string& base) {
    const test::Reply reply = test::request(base + "api/v1/summary");
    if (reply.status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(reply.body);
}

std::string gpu_state(const nlohmann::json& s, std::size_t gpu) {
    if (!s.contains("gpus") || s["gpus"].size() <= gpu) return {};
    return s["gpus"][gpu]["state"].get<std::string>();
}

std::string completed(const nlohmann::json& s, std::size_t gpu) {
    return s["gpus"][gpu]["completed_nonces_exact"].get<std::string>();
}

// The program's exact ledger: the final report's lanes add up to its GPUs.
void expect_exact_ledger(const nlohmann::json& s) {
    const auto number = [](const nlohmann::json& text) {
        return std::stoull(text.get<std::string>());
    };
    const std::uint64_t operator_nonces = number(s["fee"]["operator_completed_nonces_exact"]);
    const std::uint64_t developer_nonces = number(s["fee"]["developer_completed_nonces_exact"]);
    std::uint64_t gpus = 0;
    for (const auto& gpu : s["gpus"])
        gpus += number(gpu["completed_nonces_exact"]);
    EXPECT_EQ(operator_nonces + developer_nonces, gpus) << s.dump(2);
}

// GPU1 runs hot: it pauses at the limit and gets no batch until it is at the
// resume temperature; GPU0 mines throughout; shares are accepted on both lanes.
TEST(GpuProtectionRun, HotGpuPausesAndResumesWhileTheOtherMines) {
    auto developer_pool = test::start_simulator(pool_config(true));
    auto operator_pool = test::start_simulator(pool_config(false));
    TemperatureFile temperatures("0=60 1=60");
    // The whole fee quantum: its developer phase leaves time for a developer
    // share on GPU1 even where a loaded machine makes submissions time out.
    test::ProgramOptions options =
        test::mining_options(*developer_pool,
                             {"--rpc", operator_pool->url(), "--temp-limit", "90", "--temp-resume",
                              "75", "--hashrate-every", "0", "--log-level", "verbose",
                              "--vesk-long-poll-wait-ms", "500", "--api-bind", "127.0.0.1:0"},
                             2, 900s);
    options.env["ZELK_EMULATED_GPU_TEMPERATURES"] = temperatures.path();
    options.env["ZELK_API_TOKEN"] = std::nullopt;
    test::RunningProgram program(test::zelk_binary_path, options);
    const std::string base = api_base(program);
    ASSERT_FALSE(base.empty()) << program.err();
    ASSERT_TRUE(program.wait_for_stderr("SHARE  developer accepted \u00B7 GPU1", 300s))
        << program.err();

    temperatures.write("0=60 1=91");
    ASSERT_TRUE(
        program.wait_for_stderr("WARN   GPU1 paused \u00B7 91\u00B0C >= limit 90\u00B0C\n", 120s))
        << program.err();
    nlohmann::json s;
    ASSERT_TRUE(test::ended_within(60s, [&] {
        s = summary(base);
        return gpu_state(s, 1) == "paused";
    })) << s.dump(2);
    EXPECT_EQ(gpu_state(s, 0), "mining");
    EXPECT_EQ(s["gpus"][1]["heat_pauses"], 1);
    // While paused, GPU1 completes nothing more and GPU0 goes on.
    const std::string gpu1_paused = completed(s, 1);
    const std::string gpu0_paused = completed(s, 0);
    ASSERT_TRUE(test::ended_within(120s, [&] {
        s = summary(base);
        return completed(s, 0) != gpu0_paused;
    })) << s.dump(2);
    EXPECT_EQ(completed(s, 1), gpu1_paused);
    const std::size_t at_pause = program.err().size();
    // Between limit and resume it stays paused; at the resume temperature it resumes.
    temperatures.write("0=60 1=80");
    ASSERT_TRUE(program.wait_for_stderr("SHARE  ", 120s, at_pause)) << program.err();
    temperatures.write("0=60 1=74");
    ASSERT_TRUE(program.wait_for_stderr("INFO   GPU1 resumed \u00B7 74\u00B0C\n", 120s))
        << program.err();
    const std::size_t at_resume = program.err().find("GPU1 resumed");
    EXPECT_EQ(program.err().find("GPU1 resumed \u00B7 80"), std::string::npos) << program.err();
    ASSERT_TRUE(test::ended_within(120s, [&] {
        s = summary(base);
        return gpu_state(s, 1) == "mining" && completed(s, 1) != gpu1_paused;
    })) << s.dump(2);
    // Both lanes: the operator phase follows the developer quantum.
    ASSERT_TRUE(program.wait_for_stderr("SHARE  accepted \u00B7 GPU", 600s, at_resume))
        << program.err();
    expect_exact_ledger(summary(base));
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_GT(developer_pool->shares().accepted, 0u);
    EXPECT_GT(operator_pool->shares().accepted, 0u);
    EXPECT_EQ(developer_pool->shares().invalid, 0u);
    EXPECT_EQ(operator_pool->shares().invalid, 0u);
}

// Both GPUs hot: the run waits (it does not end) and says so in its state, in
// the JSON summary and the metrics; cooled, it mines again.
TEST(GpuProtectionRun, EveryGpuPausedIsTheRunsStateUntilOneResumes) {
    auto developer_pool = test::start_simulator(pool_config(true));
    TemperatureFile temperatures("0=60 1=60");
    test::ProgramOptions options = test::mining_options(
        *developer_pool,
        {"--rpc", developer_pool->url(), "--temp-limit", "90", "--hashrate-every", "0",
         "--vesk-long-poll-wait-ms", "500", "--api-bind", "127.0.0.1:0"},
        2);
    options.env["ZELK_EMULATED_GPU_TEMPERATURES"] = temperatures.path();
    options.env["ZELK_API_TOKEN"] = std::nullopt;
    test::RunningProgram program(test::zelk_binary_path, options);
    const std::string base = api_base(program);
    ASSERT_FALSE(base.empty()) << program.err();
    nlohmann::json s;
    ASSERT_TRUE(test::ended_within(300s, [&] {
        s = summary(base);
        return s.value("state", "") == "mining";
    })) << s.dump(2);

    temperatures.write("0=95 1=92");
    ASSERT_TRUE(
        program.wait_for_stderr("WARN   GPU0 paused \u00B7 95\u00B0C >= limit 90\u00B0C\n", 120s))
        << program.err();
    ASSERT_TRUE(
        program.wait_for_stderr("WARN   GPU1 paused \u00B7 92\u00B0C >= limit 90\u00B0C\n", 120s))
        << program.err();
    ASSERT_TRUE(test::ended_within(60s, [&] {
        s = summary(base);
        return s.value("state", "") == "paused";
    })) << s.dump(2);
    EXPECT_EQ(gpu_state(s, 0), "paused");
    EXPECT_EQ(gpu_state(s, 1), "paused");
    EXPECT_EQ(s["gpus"][1]["pause_reason"], "heat");
    const test::Reply metrics = test::request(base + "metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("zelk_run_state{state=\"paused\"} 1\n"), std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("zelk_run_state{state=\"mining\"} 0\n"), std::string::npos)
        << metrics.body;

    temperatures.write("0=70 1=95");
    ASSERT_TRUE(program.wait_for_stderr("INFO   GPU0 resumed \u00B7 70\u00B0C\n", 120s))
        << program.err();
    ASSERT_TRUE(test::ended_within(60s, [&] {
        s = summary(base);
        return s.value("state", "") != "paused";
    })) << s.dump(2);
    EXPECT_EQ(gpu_state(s, 1), "paused");
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// GPU1's sensor fails mid-run (its entry leaves the temperature file): the run
// says so, pauses GPU1 rather than mine it unchecked, and resumes it once a
// reading shows it cool enough. GPU0 mines on.
TEST(GpuProtectionRun, UnreadableTemperaturePausesTheGpuUntilAReadingIsCoolEnough) {
    auto developer_pool = test::start_simulator(pool_config(true));
    TemperatureFile temperatures("0=60 1=60");
    test::ProgramOptions options = test::mining_options(
        *developer_pool,
        {"--rpc", developer_pool->url(), "--temp-limit", "90", "--temp-resume", "75",
         "--hashrate-every", "0", "--vesk-long-poll-wait-ms", "500", "--api-bind", "127.0.0.1:0"},
        2);
    options.env["ZELK_EMULATED_GPU_TEMPERATURES"] = temperatures.path();
    options.env["ZELK_API_TOKEN"] = std::nullopt;
    test::RunningProgram program(test::zelk_binary_path, options);
    const std::string base = api_base(program);
    ASSERT_FALSE(base.empty()) << program.err();

    temperatures.write("0=60");
    ASSERT_TRUE(program.wait_for_stderr("WARN   GPU1 temperature cannot be read\n", 120s))
        << program.err();
    ASSERT_TRUE(program.wait_for_stderr("WARN   GPU1 paused \u00B7 temperature unreadable\n", 120s))
        << program.err();
    nlohmann::json s;
    ASSERT_TRUE(test::ended_within(60s, [&] {
        s = summary(base);
        return gpu_state(s, 1) == "paused";
    })) << s.dump(2);
    EXPECT_EQ(gpu_state(s, 0), "mining");
    EXPECT_NE(s.value("state", ""), "paused") << "GPU0 still mines";
    EXPECT_EQ(s["gpus"][1]["heat_pauses"], 1);
    EXPECT_EQ(s["gpus"][1]["pause_reason"], "temperature_unreadable");
    EXPECT_TRUE(s["gpus"][0]["pause_reason"].is_null());

    temperatures.write("0=60 1=74");
    ASSERT_TRUE(program.wait_for_stderr("INFO   GPU1 resumed \u00B7 74\u00B0C\n", 120s))
        << program.err();
    ASSERT_TRUE(test::ended_within(60s, [&] {
        s = summary(base);
        return gpu_state(s, 1) == "mining";
    })) << s.dump(2);
    EXPECT_EQ(program.err().find("GPU0 paused"), std::string::npos) << program.err();
    EXPECT_EQ(program.err().find("GPU0 temperature"), std::string::npos) << program.err();
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// A limit that cannot be enforced does not look enforced: no temperature for a
// GPU is an error at set-up that names it.
TEST(GpuProtectionRun, NoTemperatureForAGpuIsAnErrorAtSetUp) {
    auto developer_pool = test::start_simulator(pool_config(true));
    struct Case {
        std::optional<std::string> file; // absent: no emulated management library
        const char* gpu;
    };
    const Case cases[] = {{std::nullopt, "GPU0"}, {"0=50", "GPU1"}};
    for (const Case& c : cases) {
        std::optional<TemperatureFile> temperatures;
        test::ProgramOptions options = test::mining_options(
            *developer_pool, {"--rpc", developer_pool->url(), "--temp-limit", "90"}, 2);
        options.env["ZELK_EMULATED_GPU_TEMPERATURES"] = std::nullopt;
        if (c.file) {
            temperatures.emplace(*c.file);
            options.env["ZELK_EMULATED_GPU_TEMPERATURES"] = temperatures->path();
        }
        const ProgramResult r = test::run_program(test::zelk_binary_path, options);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("ERROR  ") + c.gpu +
                             ": its temperature cannot be read, so --temp-limit cannot be "
                             "enforced\n"),
                  std::string::npos)
            << r.err;
    }
}

// The program on two GPUs with a fault on GPU1 (ZELK_EMULATED_GPU_FAULTS)
// under --gpu-fault quarantine, cool-offs shortened to 1 s.
test::RunningProgram quarantine_run(const sim::PoolSimulator& developer_pool,
                                    const std::string& faults,
                                    std::vector<std::string> extra_args = {},
                                    std::optional<std::string> round_deadline = std::nullopt) {
    std::vector<std::string> args = {"--rpc",
                                     developer_pool.url(),
                                     "--gpu-fault",
                                     "quarantine",
                                     "--hashrate-every",
                                     "0",
                                     "--log-level",
                                     "verbose",
                                     "--vesk-long-poll-wait-ms",
                                     "500"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    test::ProgramOptions options = test::mining_options(developer_pool, args, 2);
    options.env["ZELK_EMULATED_GPU_FAULTS"] = faults;
    options.env["ZELK_SANDBOX_GPU_COOL_OFF_SECONDS"] = "1";
    if (round_deadline) options.env["ZELK_SANDBOX_ROUND_DEADLINE_SECONDS"] = *round_deadline;
    return test::RunningProgram(test::zelk_binary_path, options);
}

// Each fault kind sets GPU1 aside with one line naming it and the error; GPU0
// mines on. A GPU whose fault passes is readmitted after its known-answer
// probe; one whose fault stays is not.
TEST(GpuProtectionRun, QuarantineSetsTheFaultyGpuAsideAndProbesItBeforeReadmission) {
    struct Case {
        const char* faults;
        const char* quarantined; // the line, from "GPU1 quarantined"
        bool readmitted;
    };
    const Case cases[] = {
        {"1:fail@3x1",
         "WARN   GPU1 quarantined \u00B7 GPU1 search failed: CUDA error 719: "
         "CUDA search kernel launch: unspecified launch failure \u00B7 probe in 1 s\n",
         true},
        {"1:wrong-digest@3", "WARN   GPU1 quarantined \u00B7 ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        auto developer_pool = test::start_simulator(pool_config(true));
        test::RunningProgram program = quarantine_run(*developer_pool, c.faults);
        ASSERT_TRUE(program.wait_for_stderr(c.quarantined, 300s)) << program.err();
        const std::size_t at = program.err().find(c.quarantined);
        // GPU0 mines on.
        ASSERT_TRUE(program.wait_for_stderr("SHARE  developer accepted \u00B7 GPU0", 120s, at))
            << program.err();
        if (c.readmitted) {
            ASSERT_TRUE(program.wait_for_stderr(
                "INFO   GPU1 readmitted \u00B7 known-answer probe passed\n", 120s, at))
                << program.err();
            const std::size_t back = program.err().find("GPU1 readmitted", at);
            ASSERT_TRUE(
                program.wait_for_stderr("SHARE  developer accepted \u00B7 GPU1", 120s, back))
                << program.err();
        } else {
            ASSERT_TRUE(program.wait_for_stderr("WARN   GPU1 stays quarantined \u00B7 ", 120s, at))
                << program.err();
        }
        program.send_signal(SIGINT);
        const ProgramResult r = program.finish();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        if (!c.readmitted) {
            EXPECT_EQ(r.err.find("GPU1 readmitted"), std::string::npos) << r.err;
        }
        EXPECT_EQ(developer_pool->shares().invalid, 0u);
    }
}

// A GPU that never returns its batch misses the round deadline: it is set
// aside as hung, its worker is abandoned, the run goes on with GPU0, and the
// process ends with status 3.
TEST(GpuProtectionRun, HungGpuIsAbandonedAndTheRunEndsWithStatusThree) {
    auto developer_pool = test::start_simulator(pool_config(true));
    test::RunningProgram program =
        quarantine_run(*developer_pool, "1:hang@3", {"--api-bind", "127.0.0.1:0"}, "10");
    const std::string base = api_base(program);
    ASSERT_FALSE(base.empty()) << program.err();
    const std::string hung = "WARN   GPU1 quarantined \u00B7 GPU1 did not return within 10 seconds";
    ASSERT_TRUE(program.wait_for_stderr(hung, 300s)) << program.err();
    const std::size_t at = program.err().find(hung);
    ASSERT_TRUE(program.wait_for_stderr("SHARE  developer accepted \u00B7 GPU0", 120s, at))
        << program.err();
    ASSERT_TRUE(program.wait_for_stderr(
        "WARN   GPU1 stays quarantined \u00B7 GPU1 has not returned its last batch", 120s, at))
        << program.err();
    nlohmann::json s;
    ASSERT_TRUE(test::ended_within(60s, [&] {
        s = summary(base);
        return gpu_state(s, 1) == "hung";
    })) << s.dump(2);
    EXPECT_EQ(s["gpus"][1]["quarantines"], 1);
    EXPECT_EQ(s["gpus"][1]["quarantine_reason"], "GPU1 did not return within 10 seconds");
    EXPECT_EQ(gpu_state(s, 0), "mining");
    const test::Reply metrics = test::request(base + "metrics");
    EXPECT_NE(metrics.body.find("zelk_gpu_state{gpu=\"1\",state=\"hung\"} 1\n"), std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("zelk_gpu_quarantines_total{gpu=\"1\"} 1\n"), std::string::npos)
        << metrics.body;
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 3) << r.err;
    EXPECT_NE(r.err.find("INFO   shutdown requested\n"), std::string::npos) << r.err;
}

// A GPU that completes its batches but reports no candidate: the run warns
// once the shortfall is implausible, and the API shows expected vs observed
// for it and for the GPU that finds what it should.
TEST(GpuProtectionRun, GpuThatFindsNothingIsReported) {
    auto developer_pool = test::start_simulator(pool_config(true));
    // Not about the fee quantum: a short one brings the operator phase sooner.
    test::ProgramOptions options = test::with_short_fee_quantum(
        test::mining_options(*developer_pool,
                             {"--rpc", developer_pool->url(), "--hashrate-every", "0",
                              "--vesk-long-poll-wait-ms", "500", "--api-bind", "127.0.0.1:0"},
                             2));
    options.env["ZELK_EMULATED_GPU_FAULTS"] = "1:find-nothing";
    options.env["ZELK_API_TOKEN"] = std::nullopt;
    test::RunningProgram program(test::zelk_binary_path, options);
    const std::string base = api_base(program);
    ASSERT_FALSE(base.empty()) << program.err();
    ASSERT_TRUE(program.wait_for_stderr("WARN   GPU1 found 0 candidates where ", 600s))
        << program.err();
    ASSERT_TRUE(program.wait_for_stderr("SHARE  accepted \u00B7 GPU0", 300s)) << program.err();
    nlohmann::json s;
    ASSERT_TRUE(test::ended_within(60s, [&] {
        s = summary(base);
        return s.contains("gpus") && s["gpus"].size() == 2 &&
               s["gpus"][0]["candidates"]["observed"].get<std::uint64_t>() > 0;
    })) << s.dump(2);
    EXPECT_EQ(s["gpus"][1]["candidates"]["observed"], 0) << s.dump(2);
    EXPECT_GE(s["gpus"][1]["candidates"]["expected"].get<double>(), 10.0) << s.dump(2);
    EXPECT_EQ(program.err().find("WARN   GPU0 found"), std::string::npos) << program.err();
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Without --gpu-fault the first GPU fault ends the run as it always has.
TEST(GpuProtectionRun, DefaultExitEndsTheRunOnTheFirstFault) {
    auto developer_pool = test::start_simulator(pool_config(true));
    test::ProgramOptions options = test::mining_options(
        *developer_pool, {"--rpc", developer_pool->url(), "--hashrate-every", "0"}, 2);
    options.env["ZELK_EMULATED_GPU_FAULTS"] = "1:fail@3";
    const ProgramResult r = test::run_program(test::zelk_binary_path, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR  GPU1 search failed: CUDA error 719: CUDA search kernel launch: "
                         "unspecified launch failure\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("quarantined"), std::string::npos) << r.err;
}

} // namespace
} // namespace zelk
