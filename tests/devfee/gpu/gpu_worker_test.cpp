#include "devfee/gpu/gpu_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "devfee/gpu/search_launch.hpp"
#include "devfee/work/work_evaluation.hpp"
#include "emulation/emulated_faults.hpp"
#include "kernel_tables.hpp"
#include "u128.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using emulation::runtime_counters;
using ::testing::StartsWith;

std::shared_ptr<const KernelHostTables> host_tables() {
    static const auto tables = std::make_shared<const KernelHostTables>(test::host_tables());
    return tables;
}

std::array<std::uint8_t, POW_FIELDS_BYTES> sample_fields() {
    std::array<std::uint8_t, POW_FIELDS_BYTES> fields{};
    for (std::size_t i = 0; i < fields.size(); ++i)
        fields[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return fields;
}

// A job over sample_fields() whose target every digest meets, so each nonce
// of the batch comes back as a candidate.
ZelkCudaJob every_nonce_job(u128 start, std::uint64_t count, std::uint64_t generation) {
    const auto fields = sample_fields();
    std::array<std::uint8_t, 32> target;
    target.fill(0xFF);
    return make_search_job(prepare_work_words(PowFieldsView(fields)), TargetView(target), start,
                           count, 2, generation);
}

// One worker with the test holding the other end of each channel. Every
// member can be dropped by a test to play a side that went away.
struct Worker {
    std::optional<Receiver<GpuStartupReport>> startup;
    std::optional<Sender<GpuJob>> jobs;
    std::optional<Receiver<GpuBatchResult>> results;
    std::jthread thread;

    // `before_start` runs after the channels exist and before the thread does.
    explicit Worker(std::int32_t ordinal, const std::function<void(Worker&)>& before_start = {}) {
        auto [startup_tx, startup_rx] = make_channel<GpuStartupReport>(0);
        auto [job_tx, job_rx] = make_channel<GpuJob>(std::nullopt);
        auto [result_tx, result_rx] = make_channel<GpuBatchResult>(std::nullopt);
        startup.emplace(std::move(startup_rx));
        jobs.emplace(std::move(job_tx));
        results.emplace(std::move(result_rx));
        if (before_start) before_start(*this);
        auto started = start_gpu_worker(ordinal, host_tables(), std::move(startup_tx),
                                        std::move(job_rx), std::move(result_tx));
        if (!started) {
            ADD_FAILURE() << started.error().full_text();
            return;
        }
        thread = std::move(*started);
    }
    ~Worker() { join(); }

    void join() {
        jobs.reset(); // an idle worker ends when its job sender goes
        if (thread.joinable()) thread.join();
    }
};

void expect_clean_runtime(const emulation::RuntimeCounters& before, const std::string& what) {
    const auto after = runtime_counters();
    EXPECT_EQ(after.live_allocations, before.live_allocations) << what;
    EXPECT_EQ(after.live_events, before.live_events) << what;
}

TEST(GpuWorker, StartupFailureIsReportedAndEndsTheWorker) {
    struct Case {
        std::string what;
        std::int32_t ordinal;
        std::optional<std::pair<emulation::RuntimeCall, emulation::CallFault>> fault;
        std::string report_prefix;
    };
    const Case cases[] = {
        {"no such device", 7, std::nullopt,
         "CUDA error 101: cudaSetDevice: invalid device ordinal"},
        // Fails after the result buffer and the start event exist.
        {"stop event refused", 0,
         std::pair{emulation::RuntimeCall::EventCreateWithFlags, emulation::CallFault{2, 0}},
         "CUDA error 2: cudaEventCreateWithFlags(stop, blocking): "},
    };
    for (const auto& c : cases) {
        emulation::ScopedEmulatedFaults faults;
        if (c.fault) {
            emulation::DeviceFaults device;
            device.failing_calls[c.fault->first] = c.fault->second;
            emulation::set_device_faults(c.ordinal, device);
        }
        const auto before = runtime_counters();
        Worker worker(c.ordinal);
        auto report = worker.startup->recv();
        ASSERT_TRUE(report.has_value()) << c.what;
        ASSERT_FALSE(report->has_value()) << c.what;
        EXPECT_THAT(report->error(), StartsWith(c.report_prefix)) << c.what;
        if (!c.fault) {
            EXPECT_EQ(report->error(), c.report_prefix);
        }
        // The worker ends by itself: its result channel closes without a result.
        EXPECT_FALSE(worker.results->recv().has_value()) << c.what;
        EXPECT_FALSE(worker.jobs->is_open()) << c.what;
        worker.join();
        expect_clean_runtime(before, c.what);
    }
}

// Every way a started worker can end: it ends, and its context is gone.
TEST(GpuWorker, EveryExitAfterStartReleasesTheContext) {
    struct Case {
        std::string what;
        bool drop_startup_before_start; // the set-up side went away before the report
        std::function<void(Worker&)> end;
        bool expect_result; // one result arrives before the result channel closes
    };
    const Case cases[] = {
        {"set-up gone before the report", true, [](Worker&) {}, false},
        {"job sender dropped while idle", false, [](Worker& w) { w.jobs.reset(); }, false},
        {"stop message while idle", false, [](Worker& w) { w.jobs->send(GpuJob::stop()); }, false},
        {"stop message after a job", false,
         [](Worker& w) {
             w.jobs->send(GpuJob::run(every_nonce_job(0, 4, 1)));
             w.jobs->send(GpuJob::stop());
         },
         true},
        {"result receiver dropped", false,
         [](Worker& w) {
             w.results.reset();
             w.jobs->send(GpuJob::run(every_nonce_job(0, 4, 1)));
         },
         false},
    };
    for (const auto& c : cases) {
        const auto before = runtime_counters();
        Worker worker(0, [&](Worker& w) {
            if (c.drop_startup_before_start) w.startup.reset();
        });
        if (!c.drop_startup_before_start) {
            auto report = worker.startup->recv();
            ASSERT_TRUE(report.has_value() && report->has_value()) << c.what;
        }
        c.end(worker);
        if (worker.results) {
            auto first = worker.results->recv();
            EXPECT_EQ(first.has_value(), c.expect_result) << c.what;
            if (first) {
                EXPECT_TRUE(first->has_value()) << c.what;
                EXPECT_FALSE(worker.results->recv().has_value()) << c.what << ": closed after";
            }
        }
        // The worker ends by itself in every case (its job receiver goes with it).
        while (worker.jobs && worker.jobs->is_open())
            std::this_thread::sleep_for(1ms);
        worker.join();
        expect_clean_runtime(before, c.what);
    }
}

TEST(GpuWorker, StopDuringABatchStillDeliversItsResult) {
    emulation::ScopedEmulatedFaults faults;
    emulation::DeviceFaults slow;
    slow.search.slow_kernel_ms = 300;
    emulation::set_device_faults(0, slow);

    Worker worker(0);
    ASSERT_TRUE(worker.startup->recv().value().has_value());
    worker.jobs->send(GpuJob::run(every_nonce_job(100, 8, 5)));
    std::this_thread::sleep_for(50ms); // the batch is running now
    worker.jobs->send(GpuJob::stop());

    auto result = worker.results->recv();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_EQ((*result)->result.candidate_count, 8u);
    EXPECT_GE((*result)->kernel_ms, 300.0f);
    EXPECT_FALSE(worker.results->recv().has_value()); // then the worker stopped
}

// Jobs run one after another, each answered once and in order; a job the
// search refuses is reported and the next job runs normally on the same
// context.
TEST(GpuWorker, AnswersEveryJobInOrderAndSurvivesARefusedJob) {
    const auto before = runtime_counters();
    Worker worker(0);
    ASSERT_TRUE(worker.startup->recv().value().has_value());

    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(worker.thread.native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "brackwyn-gpu0");
    EXPECT_EQ(gpu_worker_thread_name(12), "brackwyn-gpu12");

    struct Case {
        u128 start;
        std::uint64_t count;
        std::uint64_t generation;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {0, 0, 3,
         "CUDA error -1: zelk_cuda_search: nonce_count and nonces_per_thread must be non-zero"},
        {make_u128(5, 1), 10, 9, std::nullopt},
        {U128_MAX, 2, 10, "CUDA error -1: zelk_cuda_search: nonce range would wrap u128"},
        {U128_MAX - 2, 3, 11, std::nullopt},
    };
    for (const auto& c : cases)
        worker.jobs->send(GpuJob::run(every_nonce_job(c.start, c.count, c.generation)));

    const auto fields = sample_fields();
    const WorkWords words = prepare_work_words(PowFieldsView(fields));
    for (const auto& c : cases) {
        auto result = worker.results->recv();
        ASSERT_TRUE(result.has_value()) << c.generation;
        if (c.failure) {
            ASSERT_FALSE(result->has_value()) << c.generation;
            EXPECT_EQ(result->error(), *c.failure);
            continue;
        }
        ASSERT_TRUE(result->has_value()) << result->error();
        const ZelkCudaResult& r = (*result)->result;
        ASSERT_EQ(r.candidate_count, c.count);
        EXPECT_EQ(r.overflow, 0u);
        std::set<u128> nonces;
        const ZelkCudaJob job = every_nonce_job(c.start, c.count, c.generation);
        for (std::uint32_t i = 0; i < r.candidate_count; ++i) {
            auto checked = check_candidate(r.candidates[i], PowFieldsView(fields), words,
                                           c.generation, c.start, c.count, TargetView(job.target));
            ASSERT_TRUE(checked.has_value()) << checked.error().full_text();
            nonces.insert(checked->nonce);
        }
        EXPECT_EQ(nonces.size(), c.count); // every nonce of the batch exactly once
    }
    worker.join();
    expect_clean_runtime(before, "after the jobs");
}

} // namespace
} // namespace zelk
