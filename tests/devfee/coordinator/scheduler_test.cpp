// The scheduler loop on emulated GPUs, with the test in the place of the pool
// threads: it feeds templates into the event channel and holds the receiving
// ends of the pollers' and submission workers' channels.
#include "devfee/coordinator/mining_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "capture_stderr.hpp"
#include "emulation/emulated_faults.hpp"
#include "mining_run_test_peer.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using emulation::DeviceFaults;
using emulation::SearchFaults;

// A target met by one hash in 256: byte 31 (the most significant) must be 0.
std::string one_in_256_target() { return std::string(62, '0') + "01"; }

PoolTemplate make_template(const std::string& id, const std::string& target_hex,
                           std::uint64_t expires_s = 60) {
    BlockTemplateResponse response;
    response.template_id = id;
    // Zero fields except one byte, so that the work differs from the preflight's.
    response.pow_fields_hex = "07" + std::string(POW_FIELDS_BYTES * 2 - 2, '0');
    response.nonce_field_index = NONCE_FIELD_INDEX;
    response.difficulty_target_hex = target_hex;
    response.height = 7;
    response.expires_in_seconds = expires_s;
    response.n_txs = 1;
    auto decoded = decode_template(response);
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(PoolTemplate{});
}

struct Options {
    int gpus = 1;
    std::size_t submitters = 1;
    bool developer_reusable = true;
    std::uint64_t in_flight_limit = 2;
    std::uint64_t batch = 8192; // every GPU's starting batch size, both lanes
    std::uint64_t max_seconds = 0;
    LogLevel level = LogLevel::Normal;
};

// A MiningRun set up through its configuration, with real emulated GPU
// workers and the test in the place of the pool threads: the run starts its
// lanes through a connector that hands the test the other ends of the
// channels.
class Harness {
public:
    explicit Harness(const Options& options) {
        emulation::set_device_count(options.gpus);
        RunConfig config;
        config.rpc = "https://127.0.0.1:9/zelk-rpc/"; // not a reusable-share endpoint
        config.devices = "all";
        config.start_nonce = "1000";
        config.max_seconds = options.max_seconds;
        config.hashrate_every = 0;
        config.long_poll_wait_ms = 0;
        config.console.level = options.level;
        config.policy = fee_policy();
        // The pinned developer endpoint takes reusable shares; a plain one does not.
        config.developer_url = options.developer_reusable
                                   ? std::string(build_config::developer_rpc_url)
                                   : "https://127.0.0.1:9/zelk-rpc/";
        config.initial_batch_size = options.batch;
        config.on_batch = [this](const RoundBatch& b) {
            batches.push_back(b);
            if (stop_after && batches.size() >= *stop_after) run->request_stop();
        };
        config.connect_pool = [this, submitters = options.submitters](
                                  Lane lane, const LaneEndpoint&, std::size_t,
                                  const Sender<PoolEvent>& events_tx, PoolThreadStops,
                                  std::shared_ptr<const std::atomic<std::uint64_t>>,
                                  PoolSlot) -> Result<LanePoolThreads> {
            events = events_tx;
            LanePoolThreads threads;
            threads.lane = lane;
            auto [ptx, prx] = make_channel<PollRequest>(1);
            threads.poll_requests = std::move(ptx);
            polls[lane_index(lane)] = std::move(prx);
            for (std::size_t i = 0; i < submitters; ++i) {
                auto [stx, srx] = make_channel<SubmitRequest>(1);
                threads.submit_queues.push_back(std::move(stx));
                submits[lane_index(lane)].push_back(std::move(srx));
            }
            return threads;
        };
        run.emplace(std::move(config));
        test::CaptureStderr banner; // the banner and start-up lines are not this test's
        started = run->set_up();
        if (!started) return;
        for (const Lane lane : {Lane::Operator, Lane::Developer})
            MiningRunTestPeer::lane(*run, lane).in_flight_limit = options.in_flight_limit;
    }
    ~Harness() { run.reset(); }

    void send_template(Lane lane, PoolTemplate t) {
        PoolEvent::Template event;
        event.received_at = PoolClock::now();
        event.pool_template = std::move(t);
        event.lane = lane;
        ASSERT_EQ(events.send(PoolEvent{event}), SendStatus::Sent);
    }

    // The requests queued for a lane's submission worker i (taken out).
    std::vector<SubmitRequest> take_submits(Lane lane, std::size_t i = 0) {
        std::vector<SubmitRequest> out;
        while (auto r = submits[lane_index(lane)][i].try_recv())
            out.push_back(std::move(*r));
        return out;
    }

    emulation::ScopedEmulatedFaults faults;
    Sender<PoolEvent> events;
    std::array<Receiver<PollRequest>, LANE_COUNT> polls;
    std::array<std::vector<Receiver<SubmitRequest>>, LANE_COUNT> submits;
    std::vector<RoundBatch> batches;
    std::optional<std::size_t> stop_after; // a shutdown request once this many batches were sent
    std::optional<MiningRun> run;
    Result<void> started;
};

// Requests a shutdown once `batches` batches have been sent.
void stop_after_rounds(Harness& h, std::size_t batches) { h.stop_after = batches; }

TEST(Scheduler, DueLaneWithoutTemplateKeepsTheGpusIdle) {
    Harness h({.max_seconds = 1});
    ASSERT_TRUE(h.started.has_value()) << h.started.error().full_text();
    // The operator lane has work, but the developer quantum is due first.
    h.send_template(Lane::Operator, make_template("op-1", one_in_256_target()));
    test::CaptureStderr capture;
    const Result<void> r = h.run->mine();
    ASSERT_TRUE(r.has_value()) << r.error().full_text();
    // The limit counts from the run's start, which the harness set before this test's lines ran.
    EXPECT_GE(PoolClock::now() - h.run->run_start(), 1s);
    EXPECT_TRUE(h.batches.empty());
    EXPECT_EQ(h.run->ledger().operator_completed, 0u);
    EXPECT_EQ(h.run->ledger().developer_completed, 0u);
    EXPECT_TRUE(h.run->lane(Lane::Operator).job().has_value());
    // The developer poller was asked once (the request stays pending); the
    // operator lane, not due and not a reusable-share lane, was not asked.
    EXPECT_EQ(h.polls[lane_index(Lane::Developer)].try_recv().value_or(PollRequest{{"x"}, 1}),
              PollRequest{});
    EXPECT_FALSE(h.polls[lane_index(Lane::Developer)].try_recv().has_value());
    EXPECT_FALSE(h.polls[lane_index(Lane::Operator)].try_recv().has_value());
    EXPECT_NE(capture.take().find("wall-clock limit reached"), std::string::npos);
}

TEST(Scheduler, SingleUseTemplateIsMinedOnceThenWaitedOn) {
    // The run ends at its wall-clock limit, which is checked before the next
    // template is asked for: the limit leaves a slow build (ThreadSanitizer on
    // a busy machine) time to finish the round and ask.
    Harness h({.developer_reusable = false, .in_flight_limit = 4, .max_seconds = 15});
    ASSERT_TRUE(h.started.has_value()) << h.started.error().full_text();
    h.send_template(Lane::Developer, make_template("dev-once", one_in_256_target()));
    test::CaptureStderr capture;
    const Result<void> r = h.run->mine();
    ASSERT_TRUE(r.has_value()) << r.error().full_text();

    // One round of 8192 nonces, then the template is consumed and the GPU waits.
    ASSERT_EQ(h.batches.size(), 1u);
    EXPECT_EQ(h.run->ledger().developer_completed, 8192u);
    const auto shares = h.take_submits(Lane::Developer);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].template_id, "dev-once");
    EXPECT_FALSE(shares[0].reusable);
    const LanePoolState& lane = h.run->lane(Lane::Developer);
    EXPECT_EQ(MiningRunTestPeer::lane(*h.run, Lane::Developer).consumed_templates,
              std::deque<std::string>{"dev-once"});
    EXPECT_EQ(lane.in_flight(), 1u);
    EXPECT_GT(lane.counters().single_use_suppressed, 0u); // the other candidates of the round
    // The share is the best digest of the whole batch (every candidate of a
    // one-in-256 target fits the buffer), recomputed here on the CPU.
    const PoolTemplate t = make_template("dev-once", one_in_256_target());
    std::optional<std::pair<Digest, u128>> best;
    for (u128 n = h.batches[0].batch.start; n < h.batches[0].batch.start + 8192; ++n) {
        const Digest d = pow_digest_from_words(t.work_words, n);
        if (!meets_target(d, t.difficulty_target)) continue;
        if (!best || std::lexicographical_compare(d.rbegin(), d.rend(), best->first.rbegin(),
                                                  best->first.rend()))
            best = {d, n};
    }
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(shares[0].nonce, best->second);
    // After the consumed template the scheduler asked for a new one.
    EXPECT_TRUE(h.polls[lane_index(Lane::Developer)].try_recv().has_value());
}

TEST(Scheduler, FullSubmissionQueuesDropTheBestCandidateWithoutBlocking) {
    Harness h({.in_flight_limit = 100, .level = LogLevel::Debug});
    ASSERT_TRUE(h.started.has_value()) << h.started.error().full_text();
    h.send_template(Lane::Developer, make_template("ap7-1", one_in_256_target()));
    stop_after_rounds(h, 3);
    test::CaptureStderr capture;
    const Result<void> r = h.run->mine();
    ASSERT_TRUE(r.has_value()) << r.error().full_text();
    ASSERT_EQ(h.batches.size(), 3u);
    const LanePoolState& lane = h.run->lane(Lane::Developer);
    // Round 1 fills the one queue and drops its second candidate; rounds 2 and
    // 3 find the queue full and drop their best candidate at once.
    EXPECT_EQ(lane.counters().queue_dropped, 3u);
    EXPECT_EQ(lane.in_flight(), 1u);
    const auto shares = h.take_submits(Lane::Developer);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_TRUE(shares[0].reusable);
    EXPECT_GE(shares[0].nonce, h.batches[0].batch.start);
    EXPECT_LT(shares[0].nonce, h.batches[0].batch.start + h.batches[0].batch.count);
    const std::string err = capture.take();
    std::size_t lines = 0;
    for (std::size_t at = 0;
         (at = err.find("developer submission queue saturated \u00B7 generation 1 \u00B7 pending 1",
                        at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 3u) << err;
    // Every other candidate was counted as not submitted.
    EXPECT_GT(lane.counters().reusable_share_suppressed, 3u);
}

TEST(Scheduler, RoundEndsAtThePhaseBoundaryAndTheNextLaneWaitsForItsTemplate) {
    Harness h({.gpus = 2, .batch = 1'000'000, .max_seconds = 0});
    ASSERT_TRUE(h.started.has_value()) << h.started.error().full_text();
    MiningRunTestPeer::ledger(*h.run).quantum = 20000;
    MiningRunTestPeer::ledger(*h.run).phase_remainder = 20000;
    h.send_template(Lane::Developer, make_template("ap1-1", one_in_256_target()));
    stop_after_rounds(h, 2);
    const Result<void> r = h.run->mine();
    ASSERT_TRUE(r.has_value()) << r.error().full_text();
    // One round of the developer phase split over both GPUs ...
    ASSERT_EQ(h.batches.size(), 2u);
    EXPECT_EQ(h.batches[0].batch.count + h.batches[1].batch.count, 20000u);
    EXPECT_EQ(h.batches[0].batch.count, 10000u);
    EXPECT_EQ(h.batches[0].lane, Lane::Developer);
    EXPECT_EQ(h.batches[1].batch.start, h.batches[0].batch.start + 10000); // legacy: gapless
    // ... then the operator phase is due and the operator lane has no job.
    EXPECT_EQ(h.run->ledger().due_lane, Lane::Operator);
    EXPECT_EQ(h.run->ledger().phase_remainder, static_cast<u128>(19) * 20000);
}

struct FaultCase {
    const char* name;
    int faulty_gpu;
    SearchFaults fault;
    std::string error; // prefix of the full error text
};

TEST(Scheduler, GpuFaultsEndTheRunWithTheirError) {
    auto with = [](auto set) {
        SearchFaults f;
        set(f);
        return f;
    };
    const FaultCase cases[] = {
        {"wrong digest", 0, with([](SearchFaults& f) { f.wrong_digest = true; }),
         "CUDA digest and full CPU path disagree for nonce "},
        {"candidate outside its batch", 1,
         with([](SearchFaults& f) { f.candidate_outside_batch = true; }),
         "CUDA returned a nonce outside the reserved batch"},
        {"other generation", 0, with([](SearchFaults& f) { f.wrong_generation = true; }),
         "CUDA candidate generation mismatch"},
        {"spurious overflow", 1, with([](SearchFaults& f) { f.spurious_overflow = true; }),
         "CUDA reported a spurious candidate overflow"},
        {"overflow flag missing", 0, with([](SearchFaults& f) { f.missing_overflow_flag = true; }),
         "CUDA candidate buffer overflow flag missing"},
        {"kernel hangs past the deadline", 1,
         with([](SearchFaults& f) { f.slow_kernel_ms = 6000; }),
         "GPU1 did not return within 5 seconds"},
    };
    for (const FaultCase& c : cases) {
        // Room for every candidate of a round, so that the faulty record is checked.
        Harness h({.gpus = 2, .submitters = 160, .in_flight_limit = 200});
        ASSERT_TRUE(h.started.has_value()) << h.started.error().full_text();
        DeviceFaults faults;
        faults.search = c.fault;
        emulation::set_device_faults(c.faulty_gpu, faults);
        h.send_template(Lane::Developer, make_template("ap1-1", one_in_256_target()));
        const auto begin = PoolClock::now();
        const Result<void> r = h.run->mine();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().full_text().starts_with(c.error))
            << c.name << ": " << r.error().full_text();
        EXPECT_EQ(h.batches.size(), 2u) << c.name; // the first round ends the run
        if (c.fault.slow_kernel_ms != 0) {
            EXPECT_GE(PoolClock::now() - begin, 5s);
            EXPECT_LT(PoolClock::now() - begin, 8s);
            // The healthy GPU's result was still accounted.
            EXPECT_EQ(h.run->stats()[0].completed, 8192u);
        }
    }
}

TEST(Scheduler, FailedSearchNamesItsGpu) {
    Harness h({.gpus = 2});
    ASSERT_TRUE(h.started.has_value()) << h.started.error().full_text();
    DeviceFaults faults;
    faults.failing_calls[emulation::RuntimeCall::LaunchKernel] = {98, 0};
    emulation::set_device_faults(1, faults);
    h.send_template(Lane::Developer, make_template("ap1-1", one_in_256_target()));
    const Result<void> r = h.run->mine();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().full_text().starts_with("GPU1 search failed: CUDA error 98: "))
        << r.error().full_text();
}

TEST(Scheduler, StoppedWorkersAndPoolThreadsAreErrors) {
    {
        Harness h({});
        ASSERT_TRUE(h.started.has_value());
        GpuWorkerHandle& worker = MiningRunTestPeer::workers(*h.run)[0];
        worker.jobs.send(GpuJob::stop());
        worker.thread.join();
        h.send_template(Lane::Developer, make_template("ap1-1", one_in_256_target()));
        const Result<void> r = h.run->mine();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(), "CUDA worker for GPU0 stopped unexpectedly");
    }
    {
        Harness h({});
        ASSERT_TRUE(h.started.has_value());
        h.polls[lane_index(Lane::Developer)].reset();
        const Result<void> r = h.run->mine();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(), "developer template worker stopped unexpectedly");
    }
    {
        Harness h({});
        ASSERT_TRUE(h.started.has_value());
        MiningRunTestPeer::drop_pool_threads(*h.run, Lane::Developer);
        const Result<void> r = h.run->mine();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(), "developer template worker is stopped");
    }
    {
        Harness h({.in_flight_limit = 10});
        ASSERT_TRUE(h.started.has_value());
        h.submits[lane_index(Lane::Developer)][0].reset();
        h.send_template(Lane::Developer, make_template("ap1-1", one_in_256_target()));
        const Result<void> r = h.run->mine();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(), "developer submission worker stopped unexpectedly");
    }
}

TEST(Scheduler, ShutdownRequestEndsTheLoopAfterTheRound) {
    Harness h({.in_flight_limit = 10});
    ASSERT_TRUE(h.started.has_value());
    h.send_template(Lane::Developer, make_template("ap1-1", one_in_256_target()));
    // The request arrives while the first round is being sent.
    stop_after_rounds(h, 1);
    test::CaptureStderr capture;
    const Result<void> r = h.run->mine();
    ASSERT_TRUE(r.has_value()) << r.error().full_text();
    ASSERT_EQ(h.batches.size(), 1u);
    // The round was completed: credited and its share dispatched.
    EXPECT_EQ(h.run->ledger().developer_completed, 8192u);
    EXPECT_EQ(h.take_submits(Lane::Developer).size(), 1u);
    EXPECT_NE(capture.take().find("INFO   shutdown requested"), std::string::npos);
}

} // namespace
} // namespace zelk
