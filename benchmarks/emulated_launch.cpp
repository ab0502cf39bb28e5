// Overhead of the emulated CUDA runtime's kernel launch: a grid of near-empty
// threads, with and without a block barrier, so the cost per emulated thread
// and per fiber switch can be read off (items per second = threads per second).

#include "cuda_platform.cuh"

#include <benchmark/benchmark.h>

namespace {

__global__ void touch(unsigned* counter) { atomicAdd(counter, 1u); }

__global__ void touch_with_barriers(unsigned* counter, unsigned barriers) {
    for (unsigned i = 0; i < barriers; ++i)
        __syncthreads();
    atomicAdd(counter, 1u);
}

void BM_EmulatedLaunch(benchmark::State& state) {
    const unsigned blocks = static_cast<unsigned>(state.range(0));
    const unsigned barriers = static_cast<unsigned>(state.range(1));
    unsigned counter = 0;
    unsigned* c = &counter;
    for (auto _ : state) {
        if (barriers == 0) {
            ZELK_LAUNCH_KERNEL(touch, dim3(blocks), dim3(512), 0, nullptr, c);
        } else {
            ZELK_LAUNCH_KERNEL(touch_with_barriers, dim3(blocks), dim3(512), 0, nullptr, c,
                               barriers);
        }
        benchmark::DoNotOptimize(counter);
    }
    if (cudaGetLastError() != cudaSuccess) state.SkipWithError("launch failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * blocks * 512);
}
BENCHMARK(BM_EmulatedLaunch)->Args({1, 0})->Args({16, 0})->Args({16, 4})->UseRealTime();

} // namespace

BENCHMARK_MAIN();
