// Search throughput of the emulated GPU (the real kernel source running on the
// emulation's pool of CPU threads, one per core) against the CPU's own
// midstate hash, pow_digest_from_words with the default back-end, on the same
// cores. Both count nonces per second (items_per_second); their ratio is the
// figure to quote, from one run of
//   build/host/benchmarks/bench_search --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include "devfee/kernel_host_tables.hpp"
#include "devfee/search_launch.hpp"
#include "devfee/work_evaluation.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace zelk;

constexpr std::uint64_t NONCES = 1 << 15;

std::array<std::uint8_t, POW_FIELDS_BYTES> sample_fields() {
    std::array<std::uint8_t, POW_FIELDS_BYTES> f{};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return f;
}

void BM_emulated_search(benchmark::State& state) {
    static const KernelHostTables tables = build_kernel_host_tables();
    ZelkCudaContext* context = nullptr;
    if (zelk_cuda_create(0, &tables, &context) != 0) {
        state.SkipWithError(zelk_cuda_last_error());
        return;
    }
    ZelkCudaJob job{};
    store_work_words(prepare_work_words(sample_fields()), job); // all-zero target: no candidates
    job.nonce_count = NONCES;
    job.nonces_per_thread = 2; // the program's default
    std::uint64_t start = 0;
    for (auto _ : state) {
        job.start_nonce_lo = start;
        start += NONCES;
        auto outcome = run_search(context, job);
        if (!outcome || outcome->result.candidate_count != 0) {
            state.SkipWithError("search failed");
            break;
        }
    }
    zelk_cuda_destroy(context);
    state.SetItemsProcessed(state.iterations() * NONCES);
}

void BM_cpu_midstate_all_cores(benchmark::State& state) {
    const WorkWords words = prepare_work_words(sample_fields());
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::uint64_t start = 0;
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (unsigned c = 0; c < cores; ++c) {
            workers.emplace_back([&, c] {
                const std::uint64_t begin = start + NONCES * c / cores, end = start + NONCES * (c + 1) / cores;
                for (std::uint64_t n = begin; n < end; ++n) benchmark::DoNotOptimize(pow_digest_from_words(words, n));
            });
        }
        for (auto& w : workers) w.join();
        start += NONCES;
    }
    state.SetItemsProcessed(state.iterations() * NONCES);
}

BENCHMARK(BM_emulated_search)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cpu_midstate_all_cores)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
