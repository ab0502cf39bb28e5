// CPU proof-of-work hash: the permutation and the two digest paths on every
// back-end this processor has. Compare back-ends as ratios within one run.

#include "cpu.hpp"
#include "devfee/work/work_evaluation.hpp"
#include "field_conversion.hpp"
#include "native/permutation.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string>

namespace {

using namespace zelk;

// Benchmarks the CPU hash on each back-end: the raw permutation, the full digest from the work
// fields, and the digest from prepared work words. Each benchmark first checks the processor's
// detected capabilities and, for an unsupported back-end, reports a skip error instead of running.
// ZELK_PER_BACKEND registers every benchmark once per back-end, with the back-end's name as a
// suffix.
bool skip_if_missing(benchmark::State& state, CpuBackend backend) {
    if (backend_supported(backend, detect_capabilities())) return false;
    state.SkipWithError(
        (std::string("processor lacks ") + std::string(to_string(backend))).c_str());
    return true;
}

// Gives every run the same input; byte i is (i*37+11) mod 256, so byte 0 is 11 and byte 1 is 48.
std::array<std::uint8_t, POW_FIELDS_BYTES> sample_fields() {
    std::array<std::uint8_t, POW_FIELDS_BYTES> f{};
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return f;
}

void BM_permute(benchmark::State& state, CpuBackend backend) {
    if (skip_if_missing(state, backend)) return;
    PermutationState s = {to_flat(Gf128{1, 0}), to_flat(Gf128{2, 0}), Gf128{3, 4}, Gf128{5, 6}};
    for (auto _ : state) {
        // The state is permuted in place, so each iteration works on the previous iteration's
        // output.
        permute_flat(s, backend);
        benchmark::DoNotOptimize(s);
    }
}

void BM_pow_digest(benchmark::State& state, CpuBackend backend) {
    if (skip_if_missing(state, backend)) return;
    const auto fields = sample_fields();
    u128 nonce = 0;
    // The nonce advances each iteration, so no two digests share an input.
    for (auto _ : state)
        benchmark::DoNotOptimize(pow_digest(fields, nonce++, backend));
}

void BM_pow_digest_from_words(benchmark::State& state, CpuBackend backend) {
    if (skip_if_missing(state, backend)) return;
    // Word preparation runs once outside the loop, so only the per-nonce digest is timed.
    const WorkWords words = prepare_work_words(sample_fields(), backend);
    u128 nonce = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(pow_digest_from_words(words, nonce++, backend));
}

#define ZELK_PER_BACKEND(fn)                                                                       \
    BENCHMARK_CAPTURE(fn, Scalar, CpuBackend::Scalar);                                             \
    BENCHMARK_CAPTURE(fn, Pclmul, CpuBackend::Pclmul);                                             \
    BENCHMARK_CAPTURE(fn, Avx2, CpuBackend::Avx2);                                                 \
    BENCHMARK_CAPTURE(fn, Avx512, CpuBackend::Avx512)

ZELK_PER_BACKEND(BM_permute);
ZELK_PER_BACKEND(BM_pow_digest);
ZELK_PER_BACKEND(BM_pow_digest_from_words);

} // namespace

BENCHMARK_MAIN();
