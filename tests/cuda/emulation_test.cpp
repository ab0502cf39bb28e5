// The emulated CUDA runtime: launches, barriers, shared memory, events,
// memory, error codes and fault injection.

#include "cuda_platform.cuh"
#include "emulation/emulated_faults.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace zelk::emulation;

// Each thread writes its index to shared memory, waits at the barrier, then
// reads its neighbour's slot: without a working barrier some reads see stale data.
__global__ void rotate_through_shared(unsigned* out, unsigned rounds) {
    // One slot per thread, so a launch of this kernel must not use more than 256 threads per
    // block.
    __shared__ unsigned slots[256];
    const unsigned t = threadIdx.x;
    // Adding blockIdx.x * 1000 makes every block's values distinct, so any mixing between blocks'
    // shared memory would show in the output.
    unsigned value = t + blockIdx.x * 1000;
    for (unsigned r = 0; r < rounds; ++r) {
        slots[t] = value;
        // The first barrier makes every slot hold this round's value before any neighbour reads
        // it. The second stops a fast thread from overwriting its slot in the next round while a
        // slower thread is still reading.
        __syncthreads();
        // Each round moves values one step around the ring, so after r rounds thread t holds the
        // value first written by thread (t + r) % blockDim.x.
        value = slots[(t + 1) % blockDim.x];
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + t] = value;
}

TEST(EmulatedLaunch, BarriersOrderSharedMemoryAcrossEveryBlock) {
    constexpr unsigned blocks = 7, threads = 256, rounds = 5;
    // The fill value catches any thread that never writes. For b = 2, t = 254 and 5 rounds, the
    // expected value is 259 % 256 + 2000 = 2003.
    std::vector<unsigned> out(blocks * threads, 0xFFFFFFFF);
    unsigned* data = out.data();
    ZELK_LAUNCH_KERNEL(rotate_through_shared, dim3(blocks), dim3(threads), 0, nullptr, data,
                       rounds);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
        for (unsigned t = 0; t < threads; ++t) {
            ASSERT_EQ(out[b * threads + t], (t + rounds) % threads + b * 1000)
                << "block " << b << " thread " << t;
        }
    }
}

// Threads that return early count as arrived, so the rest are not stuck.
__global__ void early_exit_then_barrier(unsigned* counter) {
    // Even threads leave before the barrier. Each odd thread adds 1 before the barrier and 1 after
    // it.
    if (threadIdx.x % 2 == 0) return;
    atomicAdd(counter, 1u);
    __syncthreads();
    atomicAdd(counter, 1u);
}

__global__ void sum_into_dynamic_shared(unsigned long long* total) {
    // The array's size comes from the launch's dynamic shared memory argument: 100 values here,
    // one per thread.
    ZELK_DYNAMIC_SHARED(unsigned long long, partial);
    partial[threadIdx.x] = threadIdx.x + 1ULL;
    __syncthreads();
    // Only thread 0 sums, after the barrier has made all slots written. Each block adds 1 + 2 +
    // ... + 100 = 5050.
    if (threadIdx.x == 0) {
        unsigned long long s = 0;
        for (unsigned i = 0; i < blockDim.x; ++i)
            s += partial[i];
        atomicAdd(total, s);
    }
}

TEST(EmulatedLaunch, EarlyExitAtomicsAndDynamicSharedMemory) {
    unsigned counter = 0;
    unsigned* c = &counter;
    ZELK_LAUNCH_KERNEL(early_exit_then_barrier, dim3(3), dim3(64), 0, nullptr, c);
    // 3 blocks × 32 odd threads × 2 increments = 192.
    EXPECT_EQ(counter, 3u * 32u * 2u);

    unsigned long long total = 0;
    unsigned long long* t = &total;
    ZELK_LAUNCH_KERNEL(sum_into_dynamic_shared, dim3(20), dim3(100),
                       100 * sizeof(unsigned long long), nullptr, t);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // 20 blocks × 5050 = 101000.
    EXPECT_EQ(total, 20ULL * (100 * 101 / 2));
}

TEST(EmulatedLaunch, ConcurrentLaunchesFromSeveralThreadsShareThePool) {
    // Two GPU workers launching at once, as with two emulated devices.
    constexpr unsigned blocks = 5, threads = 128, rounds = 3;
    // Each worker has its own output vector, so a launch that mixed shared memory or results with
    // the other worker's launch would fail the check.
    std::vector<unsigned> outputs[2];
    std::vector<std::thread> launchers;
    for (int w = 0; w < 2; ++w) {
        outputs[w].assign(blocks * threads, 0);
        launchers.emplace_back([&, w] {
            unsigned* data = outputs[w].data();
            // Every one of the ten launches writes the same values, so only the final contents are
            // checked.
            for (int i = 0; i < 10; ++i) {
                ZELK_LAUNCH_KERNEL(rotate_through_shared, dim3(blocks), dim3(threads), 0, nullptr,
                                   data, rounds);
            }
        });
    }
    for (auto& l : launchers)
        l.join();
    for (int w = 0; w < 2; ++w) {
        for (unsigned b = 0; b < blocks; ++b) {
            for (unsigned t = 0; t < threads; ++t) {
                ASSERT_EQ(outputs[w][b * threads + t], (t + rounds) % threads + b * 1000);
            }
        }
    }
}

__global__ void count_threads(unsigned* counter) { atomicAdd(counter, 1u); }

TEST(EmulatedLaunch, BadConfigurationAndInjectedFailureSetTheLastError) {
    ScopedEmulatedFaults scope;
    unsigned counter = 0;
    unsigned* c = &counter;
    struct Case {
        dim3 grid, block;
        cudaError_t expected;
    };
    // 1025 threads per block exceeds the 1024 limit, and a zero grid or block dimension is
    // invalid. The valid row launches 2×3 blocks of 4×2 threads, 6 × 8 = 48 threads.
    const Case cases[] = {
        {dim3(1), dim3(1025), cudaErrorInvalidConfiguration},
        {dim3(0), dim3(32), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), cudaErrorInvalidConfiguration},
        {dim3(2, 3), dim3(4, 2), cudaSuccess},
    };
    for (const Case& k : cases) {
        counter = 0;
        ZELK_LAUNCH_KERNEL(count_threads, k.grid, k.block, 0, nullptr, c);
        EXPECT_EQ(cudaGetLastError(), k.expected);
        // Reading the last error resets it to cudaSuccess.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading the last error resets it";
        // A rejected launch runs no thread, so the counter stays 0.
        EXPECT_EQ(counter, k.expected == cudaSuccess ? 48u : 0u);
    }
    DeviceFaults faults;
    // The pair is {code, skip}. Skip 1 lets the first launch through and fails the next one.
    faults.failing_calls[RuntimeCall::LaunchKernel] = {cudaErrorLaunchFailure, 1};
    set_device_faults(0, faults);
    counter = 0;
    ZELK_LAUNCH_KERNEL(count_threads, dim3(1), dim3(8), 0, nullptr, c);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the first launch is skipped by the fault";
    ZELK_LAUNCH_KERNEL(count_threads, dim3(1), dim3(8), 0, nullptr, c);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // Only the first launch ran its 8 threads. The failed launch added nothing.
    EXPECT_EQ(counter, 8u);
}

TEST(EmulatedRuntime, ErrorStringsCarryTheRuntimesCodes) {
    // The emulated codes keep the real runtime's enum values, so codes passed on as plain integers
    // stay meaningful.
    EXPECT_EQ(static_cast<int>(cudaErrorMemoryAllocation), 2);
    EXPECT_EQ(static_cast<int>(cudaErrorInsufficientDriver), 35);
    EXPECT_EQ(static_cast<int>(cudaErrorNoDevice), 100);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
    // An unknown code still gets a fixed fallback text.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST(EmulatedRuntime, DevicesMemoryAndEvents) {
    ScopedEmulatedFaults scope;
    // With three emulated devices, ordinals 0 to 2 are valid, so 3 and -1 are rejected.
    set_device_count(3);
    int count = -1;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    cudaDeviceProp prop{};
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 2), cudaSuccess);
    EXPECT_NE(std::string(prop.name).find("emulation"), std::string::npos);
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    char bus[32];
    ASSERT_EQ(cudaDeviceGetPCIBusId(bus, sizeof bus, 1), cudaSuccess);
    EXPECT_STREQ(bus, "0000:11:00.0");

    // The counters are compared with this snapshot, so the checks hold whatever earlier tests left
    // alive.
    const RuntimeCounters before = runtime_counters();
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    EXPECT_EQ(runtime_counters().live_allocations, before.live_allocations + 1);
    unsigned char host[64] = {};
    // Copying 65 bytes out of a 64-byte allocation is rejected as past its end.
    EXPECT_EQ(cudaMemcpy(host, p, 65, cudaMemcpyDeviceToHost), cudaErrorInvalidValue)
        << "past the allocation";
    EXPECT_EQ(cudaMemset(p, 0xAB, 64), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(host, p, 64, cudaMemcpyDeviceToHost), cudaSuccess);
    // cudaMemset fills single bytes, so the last byte reads 0xAB.
    EXPECT_EQ(host[63], 0xAB);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    // The second free of the same pointer is reported as an error.
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidDevicePointer) << "double free is caught";
    (void)cudaGetLastError();

    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), cudaSuccess);
    float ms = -1;
    // Elapsed time needs both events to have been recorded first.
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle)
        << "not recorded yet";
    ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    // Both events are destroyed, so the live count is back at the snapshot.
    EXPECT_EQ(runtime_counters().live_events, before.live_events);
    (void)cudaGetLastError();
}

TEST(EmulatedRuntime, InjectedFaultsSkipThenFailAndAreCleared) {
    ScopedEmulatedFaults scope;
    DeviceFaults faults;
    // With skip 1, the first cudaMalloc succeeds and the second fails. The failure also sets the
    // last error read right after it.
    faults.failing_calls[RuntimeCall::Malloc] = {cudaErrorMemoryAllocation, 1};
    set_device_faults(0, faults);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    void* a = nullptr;
    void* b = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 16), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    // After clear_faults the same call succeeds again.
    clear_faults();
    EXPECT_EQ(cudaMalloc(&b, 16), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);

    // fail_device_count makes cudaGetDeviceCount return the given code and write 0 over the 7
    // placed in count.
    fail_device_count(cudaErrorInsufficientDriver);
    int count = 7;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
    EXPECT_EQ(count, 0);
    (void)cudaGetLastError();
}

TEST(EmulatedRuntime, CallFaultWithTimesFailsOnlyThatManyCalls) {
    ScopedEmulatedFaults scope;
    DeviceFaults faults;
    // The third field is a times count. After skip 1, exactly 2 calls fail, so calls 2 and 3 fail
    // and calls 4 and 5 succeed again.
    faults.failing_calls[RuntimeCall::Malloc] = {cudaErrorMemoryAllocation, 1, 2};
    set_device_faults(0, faults);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    std::vector<cudaError_t> seen;
    std::vector<void*> kept;
    for (int i = 0; i < 5; ++i) {
        void* p = nullptr;
        seen.push_back(cudaMalloc(&p, 16));
        // Only non-null pointers are kept, so only real allocations get freed.
        if (p != nullptr) kept.push_back(p);
    }
    (void)cudaGetLastError();
    const std::vector<cudaError_t> expected = {cudaSuccess, cudaErrorMemoryAllocation,
                                               cudaErrorMemoryAllocation, cudaSuccess, cudaSuccess};
    EXPECT_EQ(seen, expected);
    for (void* p : kept)
        EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST(EmulatedRuntime, SearchFaultsAfterCleanSearchesForSoManyTimes) {
    ScopedEmulatedFaults scope;
    DeviceFaults faults;
    // find_nothing zeroes candidate_count on device 1. Skip 1 spares the first search and times 2
    // covers the next two, which gives 3, 0, 0, 3, 3.
    faults.search.find_nothing = true;
    faults.search_skip = 1;
    faults.search_times = 2;
    set_device_faults(1, faults);
    ZelkCudaJob job{};
    std::vector<unsigned> counts;
    for (int i = 0; i < 5; ++i) {
        ZelkCudaResult result{};
        result.candidate_count = 3;
        result.overflow = 0;
        apply_search_faults(1, job, result);
        counts.push_back(result.candidate_count);
    }
    EXPECT_EQ(counts, (std::vector<unsigned>{3, 0, 0, 3, 3}));
}

TEST(EmulatedRuntime, EnvironmentFaultText) {
    // Each comma-separated entry is device:fault. fail@3x1 on device 1 becomes a LaunchKernel
    // fault with cudaErrorLaunchFailure, skip 3 and times 1. find-nothing with no @ or x leaves
    // skip and times at 0. hang@5 sets a search skip of 5.
    const auto parsed =
        parse_environment_faults("1:fail@3x1,0:find-nothing,2:hang@5,3:wrong-digest");
    ASSERT_TRUE(parsed.has_value());
    const CallFault launch = parsed->at(1).failing_calls.at(RuntimeCall::LaunchKernel);
    EXPECT_EQ(launch.code, cudaErrorLaunchFailure);
    EXPECT_EQ(launch.skip, 3u);
    EXPECT_EQ(launch.times, 1u);
    // A call fault leaves the device's search faults unset.
    EXPECT_FALSE(parsed->at(1).search.any());
    EXPECT_TRUE(parsed->at(0).search.find_nothing);
    EXPECT_EQ(parsed->at(0).search_skip, 0u);
    EXPECT_EQ(parsed->at(0).search_times, 0u);
    EXPECT_TRUE(parsed->at(2).search.hang);
    EXPECT_EQ(parsed->at(2).search_skip, 5u);
    EXPECT_TRUE(parsed->at(3).search.wrong_digest);

    // The rejected forms include an empty string, a device with no fault, an unknown fault name, a
    // non-numeric device, an empty or doubled @, times 0, a stray space, a trailing comma, device
    // 64 and an overlong skip value.
    for (const char* bad : {"", "1", "1:", "1:melt", "x:fail", "1:fail@", "1:fail@2x0", "1:fail x1",
                            "64:fail", "1:fail,", "1:fail@3@4", "1:hang@1234567890"})
        EXPECT_FALSE(parse_environment_faults(bad).has_value()) << bad;
}

} // namespace
