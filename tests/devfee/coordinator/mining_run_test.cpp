// Pool mining in-process, from set-up to shutdown, on emulated GPUs against
// pool simulators on 127.0.0.1.
#include "devfee/coordinator/mining_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_stderr.hpp"
#include "emulation/emulated_faults.hpp"
#include "mining_run_test_peer.hpp"
#include "pool_test_support.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// The developer lane's URL for a simulator: the pinned loopback host with the
// simulator's port, so that it is a reusable-share endpoint like the real one.
std::string developer_url_for(const sim::PoolSimulator& simulator) {
    const std::string pinned(developer_rpc_url());
    const auto host_end = pinned.find(':', std::string("https://").size());
    return pinned.substr(0, host_end) + ":" + std::to_string(simulator.port()) + "/zelk-rpc/";
}

Cli mining_cli(const sim::PoolSimulator& operator_pool) {
    Cli cli;
    cli.rpc = operator_pool.url();
    cli.hashrate_every = 0;
    cli.log_level = LogLevel::Quiet;
    cli.vesk_long_poll_wait_ms = 500; // short holds keep the shutdown quick
    return cli;
}

// A whole run as program entry makes it, with `adjust` applied to its
// configuration first.
Result<void> mine_with(const Cli& cli, LogLevel level,
                       const std::function<void(RunConfig&)>& adjust = {},
                       const RunStops& stops = {}) {
    RunConfig config = make_run_config(cli, fee_policy(), false, level);
    if (adjust) adjust(config);
    MiningRun run(std::move(config), stops);
    return run.run();
}

// The nonces a simulator was asked to accept, in order.
std::vector<u128> submitted_nonces(const sim::PoolSimulator& simulator) {
    std::vector<u128> nonces;
    for (const auto& request : simulator.requests()) {
        if (request.method != "quillmar_submitBlock") continue;
        const auto params = nlohmann::json::parse(request.params);
        const std::string hex = params.at(1).get<std::string>();
        u128 nonce = 0;
        for (std::size_t i = 16; i-- > 0;) // least significant byte first
            nonce = (nonce << 8) | std::stoul(hex.substr(2 * i, 2), nullptr, 16);
        nonces.push_back(nonce);
    }
    return nonces;
}

TEST(PoolMining, FeeScheduleIsCreditedToTheNonceAndNoNonceIsSearchedTwice) {
    emulation::ScopedEmulatedFaults faults;
    emulation::set_device_count(2);
    sim::SimulatorConfig developer_config;
    developer_config.target_bits = 8;
    developer_config.reusable_ids = true;
    sim::SimulatorConfig operator_config;
    operator_config.target_bits = 8;
    auto developer_pool = test::start_simulator(developer_config);
    auto operator_pool = test::start_simulator(operator_config);
    // Small enough that the first operator round (up to 19 quanta) stays far
    // inside the 5 s round deadline on an emulated GPU under a sanitizer.
    constexpr std::uint64_t quantum = 2048;

    std::vector<RoundBatch> batches;
    std::vector<Lane> phase_lanes; // one entry per run of rounds for one lane
    test::CaptureStderr capture;
    const RunStops stops;
    const Result<void> r = mine_with(
        mining_cli(*operator_pool), LogLevel::Quiet,
        [&](RunConfig& c) {
            c.developer_url = developer_url_for(*developer_pool);
            c.fee_quantum = quantum;
            // Each GPU with its own nonces per thread.
            c.nonces_per_thread = {1, 4};
            c.on_batch = [&](const RoundBatch& b) {
                if (phase_lanes.empty() || phase_lanes.back() != b.lane)
                    phase_lanes.push_back(b.lane);
                batches.push_back(b);
                // Stop during the second operator phase (D, O, D, O).
                if (phase_lanes.size() == 4) stops.stop.request_stop();
            };
        },
        stops);
    const std::string err = capture.take();
    ASSERT_TRUE(r.has_value()) << r.error().full_text() << "\n" << err;

    // Phases in order, each exactly its quanta: rounds never cross a boundary.
    ASSERT_EQ(phase_lanes, (std::vector<Lane>{Lane::Developer, Lane::Operator, Lane::Developer,
                                              Lane::Operator}));
    std::vector<u128> phase_sums;
    Lane current = batches.front().lane;
    phase_sums.push_back(0);
    for (const auto& b : batches) {
        if (b.lane != current) {
            phase_sums.push_back(0);
            current = b.lane;
        }
        phase_sums.back() += b.batch.count;
    }
    ASSERT_EQ(phase_sums.size(), 4u);
    EXPECT_EQ(phase_sums[0], quantum);
    EXPECT_EQ(phase_sums[1], 19 * quantum);
    EXPECT_EQ(phase_sums[2], quantum);
    EXPECT_GT(phase_sums[3], 0u);
    EXPECT_LE(phase_sums[3], 19 * quantum);
    // Every batch went out with its GPU's own nonces per thread.
    for (const auto& b : batches)
        EXPECT_EQ(b.nonces_per_thread, b.slot == 0 ? 1u : 4u) << "slot " << b.slot;
    EXPECT_TRUE(std::any_of(batches.begin(), batches.end(), [](auto& b) { return b.slot == 1; }));
    // Every searched batch was credited: the final report agrees.
    EXPECT_NE(err.find("user "), std::string::npos) << err;

    // No nonce searched twice: the batches are pairwise disjoint.
    std::vector<RoundBatch> sorted = batches;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.batch.start < b.batch.start; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        EXPECT_LE(sorted[i - 1].batch.start + sorted[i - 1].batch.count, sorted[i].batch.start);

    // Shares reached both pools, no nonce was submitted twice, and each lies in
    // a batch mined for the lane it was submitted to.
    auto in_lane_batch = [&](u128 nonce, Lane lane) {
        return std::any_of(batches.begin(), batches.end(), [&](const RoundBatch& b) {
            return b.lane == lane && nonce >= b.batch.start &&
                   nonce < b.batch.start + b.batch.count;
        });
    };
    std::set<u128> seen;
    for (const auto& [pool, lane] : {std::pair{developer_pool.get(), Lane::Developer},
                                     std::pair{operator_pool.get(), Lane::Operator}}) {
        const auto nonces = submitted_nonces(*pool);
        EXPECT_FALSE(nonces.empty()) << lane_name(lane);
        for (const u128 n : nonces) {
            EXPECT_TRUE(seen.insert(n).second) << "nonce submitted twice";
            EXPECT_TRUE(in_lane_batch(n, lane)) << lane_name(lane);
        }
        EXPECT_GT(pool->shares().accepted, 0u) << lane_name(lane);
        EXPECT_EQ(pool->shares().invalid, 0u) << lane_name(lane);
        EXPECT_EQ(pool->shares().duplicate, 0u) << lane_name(lane);
    }
}

// A reload that names another primary pool (its own token) moves the operator
// lane there at a round boundary, while the GPUs mine on: each pool is sent
// shares of its own templates only (a simulator's template ids end in its
// seed), with its own token, and the ledger credits every batch exactly.
TEST(PoolMining, ReloadMovesTheOperatorLaneToTheNewPool) {
    emulation::ScopedEmulatedFaults faults;
    sim::SimulatorConfig developer_config;
    developer_config.target_bits = 8;
    developer_config.reusable_ids = true;
    developer_config.seed = 9;
    auto developer_pool = test::start_simulator(developer_config);
    sim::SimulatorConfig first_config = developer_config;
    first_config.seed = 1;
    first_config.token = "token-one";
    sim::SimulatorConfig second_config = first_config;
    second_config.seed = 2;
    second_config.token = "token-two";
    auto first = test::start_simulator(first_config);
    auto second = test::start_simulator(second_config);

    Cli cli = mining_cli(*first);
    cli.key = "token-one";
    Cli reloaded = cli;
    reloaded.rpc = second->url();
    reloaded.key = "token-two";

    std::mutex mutex;
    std::vector<RoundBatch> batches;
    const RunStops stops;
    const auto requests = std::make_shared<ReloadRequests>();
    RunConfig config = make_run_config(cli, fee_policy(), false, LogLevel::Quiet);
    config.developer_url = developer_url_for(*developer_pool);
    config.fee_quantum = 2048;
    config.reload.requests = requests;
    config.reload.reread = [&] { return Result<Cli>(reloaded); };
    config.on_batch = [&](const RoundBatch& b) {
        std::lock_guard lock(mutex);
        batches.push_back(b);
    };
    test::CaptureStderr capture;
    MiningRun run(std::move(config), stops);
    std::optional<Result<void>> outcome;
    std::thread runner([&] { outcome = run.run(); });
    const bool first_accepted =
        test::ended_within(300s, [&] { return first->shares().accepted > 0; });
    if (first_accepted) requests->request();
    const bool second_accepted =
        first_accepted && test::ended_within(300s, [&] { return second->shares().accepted > 0; });
    stops.stop.request_stop();
    runner.join();
    capture.take();
    ASSERT_TRUE(first_accepted);
    ASSERT_TRUE(second_accepted);
    ASSERT_TRUE(outcome && *outcome) << outcome->error().full_text();

    for (const auto& [pool, seed, token] : {std::tuple{first.get(), "-1", "Bearer token-one"},
                                            std::tuple{second.get(), "-2", "Bearer token-two"}}) {
        for (const std::string& id : test::submitted_templates(*pool))
            EXPECT_TRUE(id.ends_with(seed)) << id << " sent to the pool of seed " << seed;
        EXPECT_EQ(test::tokens_seen(*pool), std::set<std::string>{token});
        EXPECT_EQ(pool->shares().invalid, 0u);
    }
    u128 operator_nonces = 0, developer_nonces = 0;
    for (const RoundBatch& b : batches)
        (b.lane == Lane::Operator ? operator_nonces : developer_nonces) += b.batch.count;
    EXPECT_EQ(run.ledger().operator_completed, operator_nonces);
    EXPECT_EQ(run.ledger().developer_completed, developer_nonces);
    EXPECT_GT(operator_nonces, 0u);
}

// The developer pool dies and comes back on its port (a fresh seed, so new
// template ids) while the operator lane is due, misbehaving on its first
// requests each time: the developer lane must get work again every time,
// whatever the pool did to the requests in flight when it died.
TEST(PoolMining, DeveloperLaneWorksAgainAfterEveryPoolRestart) {
    emulation::ScopedEmulatedFaults faults;
    emulation::set_device_count(2);
    sim::SimulatorConfig developer_config;
    developer_config.target_bits = 8;
    developer_config.reusable_ids = true;
    developer_config.expires_in_seconds = 120;
    const std::vector<std::string> fault_mix = {
        "500:3@template",      "drop:2@template", "preparing=500:3@template",
        "delay=1500:4@submit", "500:2@submit",    "malformed:1@template"};
    auto start_developer_pool = [&](std::uint64_t seed) {
        developer_config.seed = seed;
        std::unique_ptr<sim::PoolSimulator> pool;
        // The port may still be held a moment after the last stop.
        test::ended_within(30s, [&] {
            auto config = developer_config;
            config.bind_address = "127.0.0.1";
            config.cert_file = test::trusted_pki().server_cert;
            config.key_file = test::trusted_pki().server_key;
            pool = std::make_unique<sim::PoolSimulator>(std::move(config));
            if (pool->start()) return true;
            pool.reset();
            std::this_thread::sleep_for(100ms);
            return false;
        });
        if (!pool) return pool;
        for (const std::string& text : fault_mix) {
            auto rule = sim::parse_fault(text);
            EXPECT_TRUE(rule.has_value()) << text;
            if (rule) pool->inject(*rule);
        }
        return pool;
    };
    auto developer_pool = start_developer_pool(1);
    ASSERT_TRUE(developer_pool);
    developer_config.port = developer_pool->port();
    const std::string developer_url = developer_url_for(*developer_pool);
    sim::SimulatorConfig operator_config;
    operator_config.target_bits = 8;
    auto operator_pool = test::start_simulator(operator_config);

    Cli cli = mining_cli(*operator_pool);
    cli.vesk_long_poll_wait_ms = 15'000; // the default: a restart meets a held long-poll
    std::mutex mutex;
    std::vector<Lane> lanes; // the lane of every batch, in order
    const RunStops stops;
    // At debug level, so that a failure shows what each lane did last.
    RunConfig config = make_run_config(cli, fee_policy(), false, LogLevel::Debug);
    config.developer_url = developer_url;
    config.fee_quantum = 2048;
    config.on_batch = [&](const RoundBatch& b) {
        std::lock_guard lock(mutex);
        lanes.push_back(b.lane);
    };
    auto batches_since = [&](std::size_t from, Lane lane) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count(lanes.begin() + static_cast<std::ptrdiff_t>(std::min(from, lanes.size())),
                       lanes.end(), lane));
    };
    auto batch_count = [&] {
        std::lock_guard lock(mutex);
        return lanes.size();
    };
    test::CaptureStderr capture;
    MiningRun run(std::move(config), stops);
    std::optional<Result<void>> outcome;
    std::thread runner([&] { outcome = run.run(); });

    constexpr int RESTARTS = 6;
    int lane_back = 0;
    for (int restart = 0; restart < RESTARTS; ++restart) {
        // Restart while the operator lane mines: the developer lane then holds
        // a long-poll (or a retry) with the pool that dies.
        const std::size_t mark = batch_count();
        if (!test::ended_within(300s, [&] { return batches_since(mark, Lane::Operator) > 0; }))
            break;
        developer_pool->stop();
        developer_pool = start_developer_pool(2 + static_cast<std::uint64_t>(restart));
        if (!developer_pool) break;
        const std::size_t after = batch_count();
        if (!test::ended_within(300s, [&] { return batches_since(after, Lane::Developer) > 0; }))
            break;
        ++lane_back;
    }
    stops.stop.request_stop();
    runner.join();
    const std::string err = capture.take();
    EXPECT_EQ(lane_back, RESTARTS)
        << "the developer lane got no work after restart " << lane_back + 1 << "\n"
        << err.substr(err.size() > 20'000 ? err.size() - 20'000 : 0);
    ASSERT_TRUE(outcome && *outcome) << outcome->error().full_text();
}

TEST(PoolMining, PreflightCandidateStopsTheRunBeforeAnyPoolThread) {
    emulation::ScopedEmulatedFaults faults;
    emulation::set_device_count(2);
    emulation::DeviceFaults bad;
    bad.search.spurious_overflow = true;
    emulation::set_device_faults(1, bad);
    auto developer_pool = test::start_simulator();
    auto operator_pool = test::start_simulator();
    test::CaptureStderr capture;
    const Result<void> r =
        mine_with(mining_cli(*operator_pool), LogLevel::Normal,
                  [&](RunConfig& c) { c.developer_url = developer_url_for(*developer_pool); });
    const std::string err = capture.take();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full_text(), "GPU1 impossible-target preflight returned a candidate");
    // No banner, no statistics, and neither pool was ever asked anything.
    EXPECT_EQ(err, "");
    EXPECT_TRUE(developer_pool->requests().empty());
    EXPECT_TRUE(operator_pool->requests().empty());
}

// A stand-in worker that answers every job with one fixed outcome.
GpuWorkerHandle fake_worker(std::uint32_t ordinal, SearchOutcome outcome) {
    auto [job_tx, job_rx] = make_channel<GpuJob>(std::nullopt);
    auto [result_tx, result_rx] = make_channel<GpuBatchResult>(std::nullopt);
    GpuWorkerHandle handle;
    handle.ordinal = ordinal;
    handle.jobs = std::move(job_tx);
    handle.results = std::move(result_rx);
    handle.thread = std::jthread(
        [outcome](Receiver<GpuJob> jobs, Sender<GpuBatchResult> results) {
            while (auto job = jobs.recv()) {
                if (job->is_stop()) return;
                results.send(GpuBatchResult(outcome));
            }
        },
        std::move(job_rx), std::move(result_tx));
    return handle;
}

TEST(PoolMining, PreflightChecksEveryResult) {
    struct Case {
        const char* name;
        std::uint32_t count, overflow;
        float kernel_ms;
        std::string error; // empty: passes
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"clean", 0, 0, 1.5f, ""},
        {"minus zero counts as zero", 0, 0, -0.0f, ""},
        {"candidate", 1, 0, 1.0f, "GPU3 impossible-target preflight returned a candidate"},
        {"overflow flag", 0, 1, 1.0f, "GPU3 impossible-target preflight returned a candidate"},
        {"NaN kernel time", 0, 0, nan, "GPU3 preflight returned invalid kernel time"},
        {"infinite kernel time", 0, 0, std::numeric_limits<float>::infinity(),
         "GPU3 preflight returned invalid kernel time"},
        {"negative kernel time", 0, 0, -1.0f, "GPU3 preflight returned invalid kernel time"},
    };
    for (const Case& c : cases) {
        MiningRun run(RunConfig{});
        MiningRunTestPeer::workers(run).push_back(fake_worker(0, SearchOutcome{}));
        SearchOutcome outcome;
        outcome.result.candidate_count = c.count;
        outcome.result.overflow = c.overflow;
        outcome.kernel_ms = c.kernel_ms;
        MiningRunTestPeer::workers(run).push_back(fake_worker(3, outcome));
        const Result<void> r = MiningRunTestPeer::run_preflight(run);
        EXPECT_EQ(r ? std::string() : r.error().full_text(), c.error) << c.name;
    }
}

TEST(PoolMining, SubmissionWorkersPerLaneAreMinOfGpusAnd32) {
    EXPECT_EQ(submission_worker_count(1), 1u);
    EXPECT_EQ(submission_worker_count(3), 3u);
    EXPECT_EQ(submission_worker_count(32), 32u);
    EXPECT_EQ(submission_worker_count(40), 32u);
    for (const int gpus : {3, 40}) {
#if defined(__SANITIZE_THREAD__)
        // Forty emulated GPUs and 66 pool threads exhaust ThreadSanitizer's
        // shadow memory on small machines; the host and asan builds run it.
        if (gpus == 40) continue;
#endif
        emulation::ScopedEmulatedFaults faults;
        emulation::set_device_count(gpus);
        auto developer_pool = test::start_simulator();
        auto operator_pool = test::start_simulator();
        RunConfig config =
            make_run_config(mining_cli(*operator_pool), fee_policy(), false, LogLevel::Quiet);
        config.developer_url = developer_url_for(*developer_pool);
        MiningRun run(std::move(config));
        test::CaptureStderr capture;
        const Result<void> r = run.set_up();
        ASSERT_TRUE(r.has_value()) << r.error().full_text();
        const std::size_t k = gpus == 3 ? 3 : 32;
        EXPECT_EQ(MiningRunTestPeer::workers(run).size(), static_cast<std::size_t>(gpus));
        for (const Lane lane : {Lane::Operator, Lane::Developer}) {
            ASSERT_NE(MiningRunTestPeer::pool_threads(run, lane), nullptr);
            EXPECT_EQ(MiningRunTestPeer::pool_threads(run, lane)->submit_queues.size(), k) << gpus;
            EXPECT_EQ(run.lane(lane).in_flight_limit(), 2 * k) << gpus;
        }
        // The developer lane long-polls; the plain operator endpoint does not.
        EXPECT_TRUE(run.lane(Lane::Developer).reusable_endpoint());
        EXPECT_EQ(run.lane(Lane::Developer).long_poll_wait_ms(), 500u);
        EXPECT_FALSE(run.lane(Lane::Operator).reusable_endpoint());
        EXPECT_EQ(run.lane(Lane::Operator).long_poll_wait_ms(), 0u);
        EXPECT_EQ(run.ledger(), FeeLedger{});
        EXPECT_EQ(run.ledger().due_lane, Lane::Developer);
        EXPECT_TRUE(run.shut_down(Result<void>{}).has_value());
    }
}

TEST(PoolMining, SetUpErrors) {
    emulation::ScopedEmulatedFaults faults;
    auto operator_pool = test::start_simulator();
    Cli cli = mining_cli(*operator_pool);
    {
        ::setenv("ZELK_MINING_KEY", "bad\xff", 1);
        const Result<void> r = mine_with(cli, LogLevel::Quiet);
        ::unsetenv("ZELK_MINING_KEY");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(), "ZELK_MINING_KEY must contain valid UTF-8");
    }
    {
        emulation::DeviceFaults bad;
        bad.failing_calls[emulation::RuntimeCall::SetDevice] = {101, 0};
        emulation::set_device_faults(0, bad);
        const Result<void> r = mine_with(cli, LogLevel::Quiet);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().full_text().starts_with("initialize GPU0: CUDA error 101: "))
            << r.error().full_text();
    }
    {
        // One value per selected GPU, or one for all: three for one GPU is refused.
        emulation::clear_faults();
        Cli listed = cli;
        listed.cuda_nonces_per_thread = {2, 4, 8};
        const Result<void> r = mine_with(listed, LogLevel::Quiet);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(),
                  "--cuda-nonces-per-thread has 3 values for 1 selected GPU");
    }
    EXPECT_TRUE(operator_pool->requests().empty());
    {
        // A failure after the pool threads started stops and joins them again.
        emulation::clear_faults();
        cli.mining_start_nonce = "0x";
        const Result<void> r = mine_with(cli, LogLevel::Quiet);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().full_text().starts_with("parse hexadecimal nonce"))
            << r.error().full_text();
    }
}

} // namespace
} // namespace zelk
