// Every host-side check of the offline probe and benchmark, driven by a faulty
// emulated GPU, with its exact message.
#include "bin/offline_diagnostics.hpp"
#include "capture_stderr.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "emulation/emulated_faults.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelk {
namespace {

using namespace zelk::emulation;

Cli probe_cli(std::uint64_t n) {
    Cli cli;
    cli.offline_probe_nonces = n;
    cli.mining_start_nonce = "1000";
    return cli;
}

Cli benchmark_cli() {
    Cli cli;
    cli.offline_benchmark_nonces = 20;
    cli.offline_benchmark_warmups = 1;
    cli.offline_benchmark_repeats = 2;
    return cli;
}

// The error text of run_offline under the given search faults, or "" on success.
std::string offline_error(const Cli& cli, SearchFaults search, unsigned skip = 0) {
    // The fault set lives only for this scope object's lifetime, and set_device_faults installs it
    // on emulated device 0, the one run_offline drives here since the Cli names no device.
    ScopedEmulatedFaults scoped;
    DeviceFaults faults;
    faults.search = search;
    // search_skip lets that many launches run clean before the faults apply;
    // BenchmarkRefusesAnyCandidate relies on this to aim a fault past the warm-up.
    faults.search_skip = skip;
    set_device_faults(0, faults);
    // Captured so the run's log lines stay out of the test output; the returned text comes from
    // the Result, not from what was logged.
    test::CaptureStderr capture;
    const Result<void> r = run_offline(cli, false, LogLevel::Quiet);
    // The empty string stands for success, which is why the clean case below expects "".
    return r ? std::string() : r.error().full_text();
}

TEST(OfflineFaults, ProbeChecksInOrder) {
    struct Case {
        const char* name;
        SearchFaults fault;
        std::string message;
    };
    // Starts from a default SearchFaults and lets the lambda set one flag, so each case differs
    // from the clean one in a single field and trips a single check.
    auto with = [](auto set) {
        SearchFaults f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"clean", {}, ""},
        {"overflow flag missing", with([](SearchFaults& f) { f.missing_overflow_flag = true; }),
         "CUDA candidate buffer overflow flag missing"},
        {"more candidates than nonces", with([](SearchFaults& f) { f.extra_count = true; }),
         "CUDA returned more candidates than searched nonces"},
        {"spurious overflow", with([](SearchFaults& f) { f.spurious_overflow = true; }),
         "CUDA reported a spurious candidate overflow"},
        {"missing candidate", with([](SearchFaults& f) { f.missing_candidate = true; }),
         "CUDA probe found 9 candidates, scalar reference expected 10"},
        {"other generation", with([](SearchFaults& f) { f.wrong_generation = true; }),
         "CUDA candidate generation mismatch"},
        {"outside the batch", with([](SearchFaults& f) { f.candidate_outside_batch = true; }),
         "CUDA returned a nonce outside the reserved batch"},
        // The first slot holds the batch's first nonce: thread 0 runs first.
        {"wrong digest", with([](SearchFaults& f) { f.wrong_digest = true; }),
         "CUDA digest and full CPU path disagree for nonce 1000"},
        {"duplicate", with([](SearchFaults& f) { f.duplicate_candidate = true; }),
         "CUDA probe returned duplicate nonce 1000"},
    };
    // probe_cli(10) searches ten nonces from 1000, so a clean run finds ten candidates;
    // missing_candidate drops one, giving the 9 against 10 in its message.
    for (const Case& c : cases)
        EXPECT_EQ(offline_error(probe_cli(10), c.fault), c.message) << c.name;
}

TEST(OfflineFaults, BenchmarkRefusesAnyCandidate) {
    SearchFaults phantom;
    phantom.extra_count = true;
    // With no skip the first launch, the warm-up, is already faulty, so the warm-up message is the
    // one reported.
    EXPECT_EQ(offline_error(benchmark_cli(), phantom),
              "impossible-target benchmark warm-up returned a candidate");
    // The warm-up runs clean, the first timed launch is faulty.
    EXPECT_EQ(offline_error(benchmark_cli(), phantom, 1),
              "impossible-target benchmark returned a candidate");
    // With one warm-up and two repeats there are three launches; skip 2 leaves the warm-up and the
    // first timed launch clean and hits the second timed one.
    SearchFaults overflow;
    overflow.spurious_overflow = true;
    EXPECT_EQ(offline_error(benchmark_cli(), overflow, 2),
              "impossible-target benchmark returned a candidate");
    // The same Cli without faults passes, so each failure above comes from its fault.
    EXPECT_EQ(offline_error(benchmark_cli(), SearchFaults{}), "");
}

TEST(OfflineFaults, RuntimeFailuresBecomeCudaErrors) {
    struct Case {
        RuntimeCall call;
        int code;
    };
    // Each runtime call is made to fail with its code, 719 for a kernel launch and 2 for an
    // allocation, and the run must return exactly cuda_error of that code.
    for (const Case c : {Case{RuntimeCall::LaunchKernel, 719}, Case{RuntimeCall::Malloc, 2}}) {
        ScopedEmulatedFaults scoped;
        DeviceFaults faults;
        faults.failing_calls[c.call] = CallFault{c.code, 0};
        set_device_faults(0, faults);
        test::CaptureStderr capture;
        const Result<void> r = run_offline(probe_cli(4), false, LogLevel::Quiet);
        // Stops this case if the run succeeded, so error() is only read from a failed Result.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full_text(), cuda_error(c.code).full_text());
        EXPECT_EQ(runtime_counters().live_allocations, 0u) << "the context is destroyed on error";
        // Events are counted like allocations: none may outlive the failed run.
        EXPECT_EQ(runtime_counters().live_events, 0u);
    }
}

TEST(OfflineFaults, MedianByTotalOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    // A single value is its own median; with two the middle pair is averaged, so {4, 2} gives 3.
    EXPECT_EQ(benchmark_median({3.0}), 3.0);
    EXPECT_EQ(benchmark_median({4.0, 2.0}), 3.0);
    // Sorted, {5, 1, 2} becomes 1, 2, 5 and the middle value 2 is the median.
    EXPECT_EQ(benchmark_median({5.0, 1.0, 2.0}), 2.0);
    // A kernel time of 0 ms gives an infinite rate; the median still forms.
    EXPECT_EQ(benchmark_median({inf, 1.0, inf}), inf);
    // The two zeros average to zero; EXPECT_EQ compares them with ==, under which -0.0 and 0.0 are
    // equal.
    EXPECT_EQ(benchmark_median({-0.0, 0.0}), 0.0);
}

} // namespace
} // namespace zelk
