// Pool mining as a user runs it: the built program on emulated GPUs against
// pool simulators on 127.0.0.1, one for the developer endpoint (this build
// pins it to a loopback host; the test moves its port) and one for the
// operator's --rpc.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "mining_program.hpp"
#include "pool_test_support.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::ProgramResult;

constexpr const char* OPERATOR_TOKEN = "s3cr3tpart.rig7";

// The pinned developer endpoint's host (this build pins a loopback host).
std::string pinned_host() {
    std::string url = build_config::developer_rpc_url;
    url = url.substr(std::string("https://").size());
    return url.substr(0, url.find(':'));
}

// An operator URL on the pinned host is a reusable-share endpoint: its lane
// polls for templates from the start instead of only when it is due.
std::string reusable_operator_url(const sim::PoolSimulator& pool) {
    return "https://" + pinned_host() + ":" + std::to_string(pool.port()) + "/zelk-rpc/";
}

sim::SimulatorConfig pool_config(unsigned target_bits, bool reusable_ids,
                                 std::optional<std::string> token = std::nullopt) {
    sim::SimulatorConfig config;
    config.target_bits = target_bits;
    config.reusable_ids = reusable_ids;
    config.token = std::move(token);
    return config;
}

// The program mining against `developer_pool` (and the operator pool its
// arguments name). None of these tests is about the round deadline or the size
// of the first batch, so the deadline is lengthened and the first batch made
// small: on a loaded machine an emulated GPU still returns its rounds in time,
// and the first shares come within a second or two of mining.
std::size_t submits_to(const sim::PoolSimulator& pool) {
    std::size_t n = 0;
    for (const auto& r : pool.requests())
        n += r.method == "quillmar_submitBlock";
    return n;
}

TEST(PoolMiningRun, DeveloperQuantumFirstWithAcceptedSharesAndNoTokenInAnyLine) {
    auto developer_pool = test::start_simulator(pool_config(10, true));
    auto operator_pool = test::start_simulator(pool_config(10, true, OPERATOR_TOKEN));
    // Runs until it has had an accepted developer share and a periodic report,
    // however long that takes on this machine, then is stopped.
    test::RunningProgram program(
        test::zelk_binary_path,
        test::mining_options(*developer_pool,
                             {"--rpc", reusable_operator_url(*operator_pool), "--key",
                              OPERATOR_TOKEN, "--hashrate-every", "1", "--log-level", "debug",
                              "--vesk-long-poll-wait-ms", "500"}));
    ASSERT_TRUE(program.wait_for_stderr("developer share accepted", 120s)) << program.err();
    ASSERT_TRUE(program.wait_for_stderr("due developer", 120s)) << program.err();
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string& err = r.err;
    EXPECT_NE(err.find("Brackwyn ZELK Miner 0.2.5\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\nPool    " + pinned_host() + ":" + std::to_string(operator_pool->port()) +
                       "\nWorker  rig7\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("auth configured"), std::string::npos);
    EXPECT_NE(err.find("  JOB    developer work #"), std::string::npos) << err;
    EXPECT_NE(err.find("developer share accepted \u00B7 GPU0 \u00B7 nonce "), std::string::npos)
        << err;
    EXPECT_NE(err.find("INFO   shutdown requested\n"), std::string::npos) << err;
    EXPECT_NE(err.find("due developer"), std::string::npos) << err;
    // The developer quantum comes first: the operator pool served templates to
    // its (reusable-share) lane but saw no share.
    EXPECT_GT(developer_pool->shares().accepted, 0u);
    EXPECT_EQ(developer_pool->shares().invalid, 0u);
    EXPECT_EQ(submits_to(*operator_pool), 0u);
    EXPECT_FALSE(operator_pool->requests().empty());
    // The operator token is in no console line at any level (its worker label is).
    EXPECT_EQ(err.find("s3cr3tpart"), std::string::npos) << err;
    EXPECT_EQ(r.out.find("s3cr3tpart"), std::string::npos);
}

TEST(PoolMiningRun, TwoGpusMineOneRoundTogether) {
    auto developer_pool = test::start_simulator(pool_config(10, true));
    auto operator_pool = test::start_simulator(pool_config(10, false));
    test::RunningProgram program(
        test::zelk_binary_path,
        test::mining_options(*developer_pool,
                             {"--rpc", operator_pool->url(), "--hashrate-every", "0", "--log-level",
                              "verbose", "--vesk-long-poll-wait-ms", "500"},
                             2));
    ASSERT_TRUE(program.wait_for_stderr("SHARE  developer accepted \u00B7 GPU", 120s))
        << program.err();
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("\nGPU0    ZELK CUDA emulation 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nGPU1    ZELK CUDA emulation 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("INFO   2 visible GPU(s) \u00B7 selected 0,1 \u00B7 2 nonce/thread"),
              std::string::npos)
        << r.err;
    // With several GPUs the short share lines name the GPU.
    EXPECT_NE(r.err.find("SHARE  developer accepted \u00B7 GPU"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  GPU0   ZELK CUDA emulation 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  TOTAL  "), std::string::npos) << r.err;
    EXPECT_EQ(developer_pool->shares().invalid, 0u);
    EXPECT_EQ(submits_to(*operator_pool), 0u);
}

TEST(PoolMiningRun, SingleUseDeveloperTemplatesGiveOneShareEach) {
    auto developer_pool = test::start_simulator(pool_config(10, false));
    auto operator_pool = test::start_simulator(pool_config(10, false));
    test::RunningProgram program(
        test::zelk_binary_path,
        test::mining_options(*developer_pool, {"--rpc", operator_pool->url(), "--log-level",
                                               "quiet", "--vesk-long-poll-wait-ms", "0"}));
    ASSERT_TRUE(test::ended_within(120s, [&] { return submits_to(*developer_pool) >= 3; }));
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::set<std::string> templates;
    std::size_t submits = 0;
    for (const auto& request : developer_pool->requests()) {
        if (request.method != "quillmar_submitBlock") continue;
        ++submits;
        templates.insert(request.params.substr(0, request.params.find(',')));
    }
    EXPECT_GT(submits, 1u);
    EXPECT_EQ(templates.size(), submits); // no template id was used twice
    EXPECT_EQ(developer_pool->shares().accepted, submits);
}

TEST(PoolMiningRun, DueLaneWithoutWorkKeepsTheGpuIdle) {
    // The developer pool fails every request; the operator lane has work all along.
    auto developer_pool = test::start_simulator(pool_config(10, true));
    sim::FaultRule failing;
    failing.fault = sim::Fault::Http500;
    failing.count = 1'000'000;
    developer_pool->inject(failing);
    auto operator_pool = test::start_simulator(pool_config(10, true));
    const ProgramResult r = test::run_program(
        test::zelk_binary_path,
        test::mining_options(*developer_pool,
                             {"--rpc", reusable_operator_url(*operator_pool), "--max-seconds", "2",
                              "--log-level", "verbose", "--vesk-long-poll-wait-ms", "500"}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("  JOB    #"), std::string::npos) << r.err; // the operator job
    EXPECT_EQ(r.err.find("developer work #"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("STAT   0.0 MH/s \u00B7 GPU 0.0 \u00B7 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("user 0.0% \u00B7 dev 0.0%\n"), std::string::npos) << r.err;
    EXPECT_EQ(submits_to(*operator_pool), 0u);
}

TEST(PoolMiningRun, SignalMidRoundCompletesTheRoundAndReports) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        auto developer_pool = test::start_simulator(pool_config(12, true));
        auto operator_pool = test::start_simulator(pool_config(12, false));
        test::RunningProgram program(
            test::zelk_binary_path,
            test::mining_options(*developer_pool, {"--rpc", operator_pool->url(), "--log-level",
                                                   "verbose", "--vesk-long-poll-wait-ms", "500"}));
        ASSERT_TRUE(program.wait_for_stderr("developer work #", 30s)) << program.err();
        std::this_thread::sleep_for(300ms); // a round is under way
        program.send_signal(signal_number);
        const ProgramResult r = program.finish();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const auto stop = r.err.find("INFO   shutdown requested\n");
        ASSERT_NE(stop, std::string::npos) << r.err;
        // The final report comes after it and covers the mined work.
        const auto final_line = r.err.find("STAT   ", stop);
        ASSERT_NE(final_line, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" \u00B7 uptime 00:00:", final_line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("dev 100.0%", final_line), std::string::npos) << r.err;
    }
}

// Whether a simulator has received a long-poll: a template request that names
// the template the miner holds.
bool has_long_poll(const sim::PoolSimulator& pool) {
    for (const auto& r : pool.requests())
        if (r.method == "quillmar_getBlockTemplate" &&
            r.params.find("current_template_id") != std::string::npos)
            return true;
    return false;
}

// A pool that holds every long-poll for the full 20 s the miner may ask for
// (its work never changes and its jobs outlive the hold) must not hold up a
// stop: the held request is abandoned, while the shares already found are
// still handed over. The bound leaves room for the round under way (a small
// one: the first batch is small and later ones aim at 30 ms) and is still far
// below what waiting out the hold would take, since the signal follows the
// first long-poll by a few seconds only.
TEST(PoolMiningRun, StopIsPromptWhileThePoolHoldsALongPoll) {
    struct Case {
        const char* name;
        int signal_number; // 0: --max-seconds ends the run
    };
    for (const Case c :
         {Case{"SIGINT", SIGINT}, Case{"SIGTERM", SIGTERM}, Case{"--max-seconds", 0}}) {
        SCOPED_TRACE(c.name);
        sim::SimulatorConfig developer_config = pool_config(8, true);
        developer_config.rotation = 0ms; // the work never changes: a long-poll is held in full
        developer_config.expires_in_seconds = 600;
        auto developer_pool = test::start_simulator(developer_config);
        auto operator_pool = test::start_simulator(pool_config(8, false));
        std::vector<std::string> args = {"--rpc",
                                         operator_pool->url(),
                                         "--log-level",
                                         "verbose",
                                         "--hashrate-every",
                                         "0",
                                         "--vesk-long-poll-wait-ms",
                                         "20000",
                                         "--vesk-max-job-age-seconds",
                                         "600"};
        if (c.signal_number == 0) args.insert(args.end(), {"--max-seconds", "5"});
        const auto started = std::chrono::steady_clock::now();
        test::RunningProgram program(test::zelk_binary_path,
                                     test::mining_options(*developer_pool, args));
        if (c.signal_number != 0) {
            ASSERT_TRUE(program.wait_for_stderr("SHARE  developer accepted", 60s)) << program.err();
        }
        ASSERT_TRUE(test::ended_within(30s, [&] { return has_long_poll(*developer_pool); }));
        const auto signalled = std::chrono::steady_clock::now();
        if (c.signal_number != 0) program.send_signal(c.signal_number);
        const ProgramResult r = program.finish();
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        if (c.signal_number != 0)
            EXPECT_LT(ended - signalled, 12s) << r.err;
        else
            EXPECT_LT(ended - started, 17s) << r.err;
        // The final report came, and every share the miner saw accepted is in the pool's books.
        const auto report = r.err.find(" \u00B7 uptime 00:00:");
        ASSERT_NE(report, std::string::npos) << r.err;
        std::size_t accepted_lines = 0;
        for (std::size_t at = 0;
             (at = r.err.find("SHARE  developer accepted", at)) != std::string::npos; ++at)
            ++accepted_lines;
        if (c.signal_number != 0) {
            EXPECT_GE(accepted_lines, 1u);
        } else {
            EXPECT_NE(r.err.find("INFO   wall-clock limit reached\n"), std::string::npos) << r.err;
        }
        EXPECT_GE(developer_pool->shares().accepted, accepted_lines);
        EXPECT_EQ(developer_pool->shares().invalid, 0u);
    }
}

// How many times `text` occurs in `haystack`.
std::size_t occurrences(const std::string& haystack, std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = haystack.find(text, at)) != std::string::npos; at += text.size())
        ++n;
    return n;
}

std::size_t template_requests_to(const sim::PoolSimulator& pool) {
    std::size_t n = 0;
    for (const auto& r : pool.requests())
        n += r.method == "quillmar_getBlockTemplate";
    return n;
}

// Shares already handed to the submission workers when the run stops are still
// submitted: with every submit held 1.5 s by the pool, the signal finds one
// share in flight and one queued, and both reach the pool.
TEST(PoolMiningRun, SharesFoundBeforeAStopAreStillSubmitted) {
    auto developer_pool = test::start_simulator(pool_config(8, true));
    sim::FaultRule slow_submits;
    slow_submits.fault = sim::Fault::Delay;
    slow_submits.method = "quillmar_submitBlock";
    slow_submits.delay = 1500ms;
    slow_submits.count = 1'000'000;
    developer_pool->inject(slow_submits);
    auto operator_pool = test::start_simulator(pool_config(8, false));
    test::RunningProgram program(
        test::zelk_binary_path,
        test::mining_options(*developer_pool,
                             {"--rpc", operator_pool->url(), "--log-level", "debug",
                              "--hashrate-every", "0", "--vesk-long-poll-wait-ms", "500"}));
    ASSERT_TRUE(test::ended_within(60s, [&] { return submits_to(*developer_pool) > 0; }))
        << program.err();
    program.send_signal(SIGINT);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const auto final_line = r.err.find(" \u00B7 uptime ");
    ASSERT_NE(final_line, std::string::npos) << r.err;
    // Nothing is left pending, and each share the miner handed over has its outcome:
    // every one the miner saw accepted is accepted in the pool's books, none was
    // given up.
    EXPECT_NE(r.err.find(" \u00B7 dev_pending 0 \u00B7 ", final_line), std::string::npos) << r.err;
    const std::size_t accepted = occurrences(r.err, "developer share accepted \u00B7 GPU0");
    EXPECT_GE(accepted, 2u) << r.err;
    EXPECT_EQ(developer_pool->shares().accepted, accepted);
    EXPECT_EQ(submits_to(*developer_pool), accepted);
    EXPECT_EQ(occurrences(r.err, "queued share cancelled locally"), 0u) << r.err;
    EXPECT_EQ(occurrences(r.err, "queued share expired locally"), 0u) << r.err;
}

// A further signal while the run stops insists: the share held by the pool is
// given up at once (its outcome unknown) and the shares still queued are not
// sent, each reported, none left pending. Every submit is held far longer than
// the bound below, so only giving them up ends the run in time.
TEST(PoolMiningRun, ASecondSignalGivesUpTheSharesStillQueued) {
    sim::SimulatorConfig developer_config = pool_config(8, true);
    developer_config.expires_in_seconds = 600; // the shares' deadlines are far away
    auto developer_pool = test::start_simulator(developer_config);
    sim::FaultRule slow_submits;
    slow_submits.fault = sim::Fault::Delay;
    slow_submits.method = "quillmar_submitBlock";
    slow_submits.delay = 60s;
    slow_submits.count = 1'000'000;
    developer_pool->inject(slow_submits);
    auto operator_pool = test::start_simulator(pool_config(8, false));
    test::RunningProgram program(
        test::zelk_binary_path,
        test::mining_options(*developer_pool,
                             {"--rpc", operator_pool->url(), "--log-level", "debug",
                              "--hashrate-every", "0", "--vesk-long-poll-wait-ms", "500",
                              "--vesk-submit-timeout-ms", "120000", "--vesk-max-job-age-seconds",
                              "600"}));
    ASSERT_TRUE(test::ended_within(60s, [&] { return submits_to(*developer_pool) > 0; }))
        << program.err();
    program.send_signal(SIGINT);
    ASSERT_TRUE(program.wait_for_stderr("INFO   shutdown requested", 30s)) << program.err();
    const auto insisted = std::chrono::steady_clock::now();
    program.send_signal(SIGTERM);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - insisted, 30s) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const auto final_line = r.err.find(" \u00B7 uptime ");
    ASSERT_NE(final_line, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" \u00B7 dev_pending 0 \u00B7 ", final_line), std::string::npos) << r.err;
    EXPECT_GE(occurrences(r.err, "submission abandoned at shutdown; outcome unknown"), 1u) << r.err;
    EXPECT_EQ(developer_pool->shares().accepted, 0u);
}

// The body of a template answer that is always the same single-use template.
std::string repeated_template_answer() {
    nlohmann::json result = {{"template_id", "always-this-one"},
                             {"pow_fields_hex", "07" + std::string(510, '0')},
                             {"nonce_field_index", 10},
                             {"difficulty_target_hex", std::string(62, '0') + "01"},
                             {"height", 7},
                             {"expires_in_seconds", 60},
                             {"n_txs", 1}};
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump();
}

// A pool that misbehaves must not be answered with a flood of requests or of
// notices: templates the lane cannot mine make it wait before it asks again
// (100 ms doubling to 2 s), and job-expiry notices come at most once in 8 s.
// Upper bounds: a slower machine only lowers the counts.
TEST(PoolMiningRun, AMisbehavingPoolGetsFewRequestsAndFewNotices) {
    struct Case {
        const char* name;
        bool repeat_consumed_template; // else every template expires on arrival
    };
    for (const Case c : {Case{"the same consumed single-use template", true},
                         Case{"templates that expire on arrival", false}}) {
        SCOPED_TRACE(c.name);
        sim::SimulatorConfig config = pool_config(8, false);
        if (!c.repeat_consumed_template) config.expires_in_seconds = 0;
        auto developer_pool = test::start_simulator(config);
        if (c.repeat_consumed_template) {
            sim::FaultRule same;
            same.fault = sim::Fault::Body;
            same.method = "quillmar_getBlockTemplate";
            same.body = repeated_template_answer();
            same.count = 1'000'000;
            developer_pool->inject(same);
        }
        auto operator_pool = test::start_simulator(pool_config(8, false));
        const ProgramResult r = test::run_program(
            test::zelk_binary_path,
            test::mining_options(*developer_pool,
                                 {"--rpc", operator_pool->url(), "--max-seconds", "20",
                                  "--log-level", "verbose", "--vesk-long-poll-wait-ms", "0"}));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        std::printf("%s: %zu template requests and %zu job-expiry notices in 20 s\n", c.name,
                    template_requests_to(*developer_pool),
                    occurrences(r.err, "developer job expired \u00B7 waiting for fresh work"));
        // At most 5 requests a second over the 20 s.
        EXPECT_LE(template_requests_to(*developer_pool), 100u);
        EXPECT_GE(template_requests_to(*developer_pool), 2u);
        EXPECT_LE(occurrences(r.err, "developer job expired \u00B7 waiting for fresh work"), 3u)
            << r.err;
        if (c.repeat_consumed_template) {
            EXPECT_LE(submits_to(*developer_pool), 1u); // the id is mined once
        }
    }
}

TEST(PoolMiningRun, UnauthorizedLaneEndsTheRun) {
    struct Case {
        const char* lane;
        bool developer_refuses;
    };
    for (const Case c : {Case{"operator", false}, Case{"developer", true}}) {
        auto developer_pool = test::start_simulator(pool_config(
            10, true, c.developer_refuses ? std::optional<std::string>("other") : std::nullopt));
        auto operator_pool = test::start_simulator(pool_config(10, true, "right.token"));
        const ProgramResult r = test::run_program(
            test::zelk_binary_path,
            test::mining_options(*developer_pool,
                                 {"--rpc", reusable_operator_url(*operator_pool), "--key",
                                  c.developer_refuses ? "right.token" : "wrong.token",
                                  "--log-level", "quiet", "--vesk-long-poll-wait-ms", "500"}));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        const std::string prefix = std::string("  ERROR  ") + c.lane +
                                   " pool authentication failed while fetching a template: ";
        EXPECT_NE(r.err.find(prefix), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("401"), std::string::npos) << r.err;
        // A line of its own says what sets the token, even at level quiet.
        EXPECT_NE(r.err.find(c.developer_refuses
                                 ? "  POOL   developer pool refused the built-in developer token"
                                 : "  POOL   operator pool refused the bearer token \u00B7 set it "
                                   "with --key TOKEN or the environment entry ZELK_MINING_KEY"),
                  std::string::npos)
            << r.err;
        // Shutdown still ran: the final report precedes the error.
        EXPECT_LT(r.err.find("STAT   "), r.err.find("ERROR"));
        EXPECT_EQ(r.err.find("wrong.token"), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace zelk
