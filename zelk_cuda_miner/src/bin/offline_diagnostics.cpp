/*
 * Runs the offline modes once per selected CUDA device. The start nonce and the per-device
 * nonces-per-thread are resolved first, then each device gets its own kernel context built from
 * one shared set of host tables. A known-answer probe checks GPU search results against an
 * expected answer, and a benchmark times repeated searches against a synthetic work template. In
 * that benchmark any candidate or overflow counts as failure, and the median GPU and wall-clock
 * rates are logged. Per-device settings travel together in an OfflineRun.
 */
#include "bin/offline_diagnostics.hpp"

#include "devfee/coordinator/known_answer_probe.hpp"
#include "devfee/coordinator/nonce_space.hpp"
#include "devfee/coordinator/per_gpu_values.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "devfee/gpu/device_selection.hpp"
#include "devfee/gpu/kernel_context.hpp"
#include "devfee/gpu/kernel_host_tables.hpp"
#include "devfee/gpu/search_launch.hpp"
#include "devfee/pool/pool_template.hpp"
#include "devfee/work/work_evaluation.hpp"
#include "u128.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace zelk {
namespace {

// Printed only at the Debug log level, together with DEVICE_ARCHITECTURES.
constexpr const char* BUILD_TAG = "brackwyn-core-v2-arch";
constexpr const char* DEVICE_ARCHITECTURES = "sm_86+sm_89+sm_120";

// Everything both modes share for one device.
struct OfflineRun {
    // Held by reference, so an OfflineRun must not outlive the Cli it was built from; run_offline
    // builds one per loop iteration.
    const Cli& cli;
    bool color;
    LogLevel level;
    // Either 0 or the parsed --mining-start-nonce; both modes start their nonce range here.
    u128 start;
    std::uint32_t nonces_per_thread; // the device's own
};

// Packs the template's work words and difficulty target with the nonce range [start, start +
// count) into a kernel job; `generation` is passed through unchanged.
ZelkCudaJob job_for(const PoolTemplate& work, u128 start, std::uint64_t count,
                    std::uint32_t per_thread, std::uint64_t generation) {
    return make_search_job(work.work_words, TargetView(work.difficulty_target), start, count,
                           per_thread, generation);
}

// start + count - 1 must not pass 2^128 - 1 (count >= 1).
bool range_wraps(u128 start, std::uint64_t count) { return count - 1 > U128_MAX - start; }

// Builds a bounded known-answer job at the run's start nonce, searches it on the device and
// compares the returned candidates with the expected ones; any mismatch comes back as the error of
// check_known_answer.
Result<void> run_probe(const OfflineRun& run, ZelkCudaContext* context) {
    const KnownAnswerProbe probe = ZELK_TRY(
        make_known_answer_probe(run.start, run.cli.offline_probe_nonces, run.nonces_per_thread));
    auto searched = ZELK_TRY(run_search(context, probe.job));
    // On success this is the candidate count the GPU reported, logged with the probe size and the
    // kernel time.
    const std::uint32_t count = ZELK_TRY(check_known_answer(probe, searched));
    if (run.level != LogLevel::Quiet) {
        log_line(run.color, "TEST", LogColor::Green,
                 fmt::format("CUDA differential passed{}{} nonces{}{} candidates{}{:.3f} ms", SEP,
                             probe.count, SEP, count, SEP, searched.kernel_ms));
    }
    return {};
}

Result<void> run_benchmark(const OfflineRun& run, ZelkCudaContext* context) {
    const std::uint64_t m = run.cli.offline_benchmark_nonces;
    // Worked case: with start = U128_MAX - 9, m = 10 gives 9 > 9, false, so the last nonce is
    // exactly U128_MAX; m = 11 gives 10 > 9 and is refused. m is never 0 here, because run_offline
    // calls this only when the nonce count is positive, so count - 1 does not wrap.
    if (range_wraps(run.start, m)) return fail("offline benchmark nonce range wraps u128");
    // The benchmark only measures throughput on a template where no nonce should qualify, so every
    // launch does the same full amount of work and no result readback varies between runs.
    auto work = ZELK_TRY(synthetic_template("offline-devfee-benchmark", '0'));
    const ZelkCudaJob job = job_for(work, run.start, m, run.nonces_per_thread, 2);

    // Warm-up launches are untimed but still checked, so a broken kernel fails before any rate is
    // reported.
    for (std::uint32_t w = 0; w < run.cli.offline_benchmark_warmups; ++w) {
        auto searched = ZELK_TRY(run_search(context, job));
        if (searched.result.candidate_count != 0 || searched.result.overflow != 0) {
            return fail("impossible-target benchmark warm-up returned a candidate");
        }
    }

    const std::uint32_t repeats = run.cli.offline_benchmark_repeats;
    std::vector<double> gpu_rates, wall_rates;
    // Floor for the divisor below: a kernel or wall time of 0 then gives a very large but finite
    // rate instead of a division by zero.
    constexpr double smallest = std::numeric_limits<double>::min(); // smallest positive normal
    for (std::uint32_t r = 1; r <= repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto searched = ZELK_TRY(run_search(context, job));
        const auto t1 = std::chrono::steady_clock::now();
        const double kernel_ms = searched.kernel_ms;
        // A negative interval is read as zero, which the floor below then turns into the smallest
        // positive divisor.
        const double wall_ms =
            t1 < t0 ? 0.0 : std::chrono::duration<double>(t1 - t0).count() * 1000.0;
        if (searched.result.candidate_count != 0 || searched.result.overflow != 0) {
            return fail("impossible-target benchmark returned a candidate");
        }
        // Milliseconds times 1000 gives microseconds, and nonces per microsecond are millions per
        // second. Example: m = 1,000,000,000 nonces in 100 ms gives 1e9 / 1e5 = 10,000 MH/s.
        const double gpu_rate = (double)m / std::max(kernel_ms * 1000.0, smallest);
        const double wall_rate = (double)m / std::max(wall_ms * 1000.0, smallest);
        gpu_rates.push_back(gpu_rate);
        wall_rates.push_back(wall_rate);
        if (run.level >= LogLevel::Verbose) {
            log_line(
                run.color, "BENCH", LogColor::Cyan,
                fmt::format(
                    "{}/{}{}{} nonces{}GPU {:.6f} MH/s ({:.3f} ms){}wall {:.6f} MH/s ({:.3f} ms)",
                    r, repeats, SEP, m, SEP, gpu_rate, kernel_ms, SEP, wall_rate, wall_ms));
        }
    }
    // Logged at every level, Quiet included, because this line is the benchmark's result.
    log_line(run.color, "STAT", LogColor::Cyan,
             fmt::format("benchmark median{}GPU {:.6f} MH/s{}wall {:.6f} MH/s", SEP,
                         benchmark_median(gpu_rates), SEP, benchmark_median(wall_rates)));
    return {};
}

} // namespace

// Takes the vector by value because it sorts its own copy. strong_order gives a total order even
// with NaN or signed zeros, so the sort stays well defined. Example: {3, 1, 2} sorts to {1, 2, 3},
// k = 1, result 2; {4, 1, 3, 2} gives k = 2, result (2 + 3) / 2 = 2.5. The caller must pass at
// least one value.
double benchmark_median(std::vector<double> values) {
    std::sort(values.begin(), values.end(),
              [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t k = values.size() / 2;
    return values.size() % 2 != 0 ? values[k] : (values[k - 1] + values[k]) / 2.0;
}

Result<void> run_offline(const Cli& cli, bool color, LogLevel level) {
    auto selection = ZELK_TRY(select_devices(cli));
    // Built once on the host and handed to every device's context creation.
    const KernelHostTables tables = build_kernel_host_tables();
    if (level == LogLevel::Debug) {
        log_line(color, "DEBUG", LogColor::Dim,
                 fmt::format("CUDA build {}{}", BUILD_TAG, DEVICE_ARCHITECTURES));
    }
    // Without --mining-start-nonce both modes begin at nonce 0.
    u128 start = 0;
    if (cli.mining_start_nonce) {
        auto parsed = ZELK_TRY(parse_start_nonce(*cli.mining_start_nonce));
        start = parsed;
    }
    // Gives one value per selected device, indexed by the device's slot in selection.ordinals, not
    // by its CUDA ordinal.
    const std::vector<std::uint32_t> nonces_per_thread = ZELK_TRY(per_gpu_values(
        "--cuda-nonces-per-thread", cli.cuda_nonces_per_thread, selection.ordinals.size()));

    for (std::size_t slot = 0; slot < selection.ordinals.size(); ++slot) {
        const std::int32_t ordinal = selection.ordinals[slot];
        const OfflineRun run{cli, color, level, start, nonces_per_thread[slot]};
        // Created inside the loop, so each device's context is destroyed at the end of its own
        // iteration before the next device starts. A failure on one device stops the whole run
        // there.
        const KernelContext context = ZELK_TRY(KernelContext::create(ordinal, tables));
        if (level != LogLevel::Quiet) {
            log_line(color, "INFO", LogColor::Plain,
                     fmt::format("verified offline mode{}device {} of {}{}{} nonce/thread", SEP,
                                 ordinal, selection.visible_devices, SEP, run.nonces_per_thread));
        }
        // The probe runs before the benchmark, so a device that gives wrong answers is never
        // timed. With both counts at zero only the INFO line is written.
        if (cli.offline_probe_nonces > 0) ZELK_TRY(run_probe(run, context.get()));
        if (cli.offline_benchmark_nonces > 0) ZELK_TRY(run_benchmark(run, context.get()));
    }
    return {};
}

} // namespace zelk
