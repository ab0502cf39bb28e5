// Search throughput of the emulated GPU (the real kernel source running on the
// emulation's pool of CPU threads, one per core) against the CPU's own
// midstate hash, pow_digest_from_words with the default back-end, on the same
// cores. The first two count nonces per second (items_per_second) each; the
// third alternates the two on equal batches, so that a load that comes and goes
// on a shared machine weighs on both alike, and reports their ratio
// (emulated / CPU) as the counter "ratio", by wall time, and as "cpu_ratio" by
// the process's CPU time (nonces per core-second: steadier when other programs
// share the cores). Quote them from one run of
//   build/host/benchmarks/bench_search --benchmark_repetitions=3
//   --benchmark_report_aggregates_only=true

#include "devfee/gpu/kernel_context.hpp"
#include "devfee/gpu/kernel_host_tables.hpp"
#include "devfee/gpu/search_launch.hpp"
#include "devfee/work/work_evaluation.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace zelk;

constexpr std::uint64_t NONCES = 1 << 15;

std::array<std::uint8_t, POW_FIELDS_BYTES> sample_fields() {
    std::array<std::uint8_t, POW_FIELDS_BYTES> f{};
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return f;
}

struct EmulatedSearch {
    EmulatedSearch() {
        static const KernelHostTables tables = build_kernel_host_tables();
        if (auto created = KernelContext::create(0, tables)) context.emplace(std::move(*created));
        store_work_words(prepare_work_words(sample_fields()),
                         job); // all-zero target: no candidates
        job.nonce_count = NONCES;
        job.nonces_per_thread = 2; // the program's default
    }

    bool run(std::uint64_t start) {
        job.start_nonce_lo = start;
        auto outcome = run_search(context->get(), job);
        return outcome && outcome->result.candidate_count == 0;
    }

    std::optional<KernelContext> context; // empty when the device could not be set up
    ZelkCudaJob job{};
};

void cpu_midstate(const WorkWords& words, std::uint64_t start) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned c = 0; c < cores; ++c) {
        workers.emplace_back([&, c] {
            const std::uint64_t begin = start + NONCES * c / cores,
                                end = start + NONCES * (c + 1) / cores;
            for (std::uint64_t n = begin; n < end; ++n)
                benchmark::DoNotOptimize(pow_digest_from_words(words, n));
        });
    }
    for (auto& w : workers)
        w.join();
}

void BM_emulated_search(benchmark::State& state) {
    EmulatedSearch search;
    if (!search.context) {
        state.SkipWithError(zelk_cuda_last_error());
        return;
    }
    std::uint64_t start = 0;
    for (auto _ : state) {
        if (!search.run(start)) {
            state.SkipWithError("search failed");
            break;
        }
        start += NONCES;
    }
    state.SetItemsProcessed(state.iterations() * NONCES);
}

void BM_cpu_midstate_all_cores(benchmark::State& state) {
    const WorkWords words = prepare_work_words(sample_fields());
    std::uint64_t start = 0;
    for (auto _ : state) {
        cpu_midstate(words, start);
        start += NONCES;
    }
    state.SetItemsProcessed(state.iterations() * NONCES);
}

void BM_emulated_over_cpu_ratio(benchmark::State& state) {
    EmulatedSearch search;
    if (!search.context) {
        state.SkipWithError(zelk_cuda_last_error());
        return;
    }
    const WorkWords words = prepare_work_words(sample_fields());
    auto process_seconds = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
    };
    double search_wall = 0, cpu_wall = 0, search_core = 0, cpu_core = 0;
    std::uint64_t start = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_seconds();
        if (!search.run(start)) {
            state.SkipWithError("search failed");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = process_seconds();
        cpu_midstate(words, start);
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = process_seconds();
        search_wall += std::chrono::duration<double>(t1 - t0).count();
        cpu_wall += std::chrono::duration<double>(t2 - t1).count();
        search_core += c1 - c0;
        cpu_core += c2 - c1;
        start += NONCES;
    }
    // Equal nonce counts: the rate ratio is the inverse time ratio.
    state.counters["ratio"] = search_wall > 0 ? cpu_wall / search_wall : 0;
    state.counters["cpu_ratio"] = search_core > 0 ? cpu_core / search_core : 0;
}

BENCHMARK(BM_emulated_search)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cpu_midstate_all_cores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_emulated_over_cpu_ratio)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
