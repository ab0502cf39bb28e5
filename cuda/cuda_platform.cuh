#pragma once
// What the CUDA unit builds on: the real CUDA runtime under nvcc, or our
// emulation of it in the host build; every qualifier and unroll macro of the
// unit; and the two constructs that have no plain C++ spelling, a kernel
// launch and dynamic shared memory.

#if defined(ZELK_GPU_BUILD_CUDA)
#include <cuda_runtime.h>
#else
#include "emulation/cuda_emulation.hpp"
#endif

// ---- function qualifiers --------------------------------------------------------------
// ZELK_HOST_DEVICE  host+device, the compiler decides on inlining (table building).
// ZELK_HD           host+device, always inlined (the kernel's arithmetic).
// ZELK_HD_CALL      host+device, a real call on the GPU (a product or a linear layer
//                   whose inlined copies would crowd the registers), inlined on the host.
// ZELK_KERNEL_FN    functions of the kernel alone (they read device symbols), inlined.
// ZELK_KERNEL_CALL  the same as a real call on the GPU (rare work off the hot path).
#if defined(__CUDACC__)
#define ZELK_HOST_DEVICE __host__ __device__
#define ZELK_HD __host__ __device__ __forceinline__
#define ZELK_HD_CALL __host__ __device__ __noinline__
#define ZELK_KERNEL_FN __device__ __forceinline__
#define ZELK_KERNEL_CALL __device__ __noinline__
#else
#define ZELK_HOST_DEVICE
#define ZELK_HD inline __attribute__((always_inline))
#define ZELK_HD_CALL inline __attribute__((always_inline))
#define ZELK_KERNEL_FN inline __attribute__((always_inline))
#define ZELK_KERNEL_CALL inline __attribute__((always_inline))
#endif

// The kernel itself: an entry point of the CUDA build; an ordinary inline function in
// the host build, so that tests may include its header beside the CUDA unit.
#if defined(ZELK_GPU_BUILD_CUDA)
#define ZELK_KERNEL_LINKAGE
#else
#define ZELK_KERNEL_LINKAGE inline
#endif

// Device symbols: defined by the CUDA unit (and by the host build's unit, which sets
// ZELK_DEFINE_DEVICE_SYMBOLS); declared for host-build tests that read them.
#if defined(ZELK_GPU_BUILD_CUDA) || defined(ZELK_DEFINE_DEVICE_SYMBOLS)
#define ZELK_DEVICE_SYMBOL
#else
#define ZELK_DEVICE_SYMBOL extern
#endif

// ---- unrolling ---------------------------------------------------------------------------
// Full for short fixed loops, none for the round loops.
#if defined(__CUDACC__)
#define ZELK_UNROLL _Pragma("unroll")
#define ZELK_NO_UNROLL _Pragma("unroll 1")
#else
#define ZELK_UNROLL _Pragma("GCC unroll 32")
#define ZELK_NO_UNROLL
#endif

// ---- the host's carry-less multiply ---------------------------------------------------------
#if !defined(__CUDACC__) && defined(__x86_64__)
#include <immintrin.h>
#define ZELK_HOST_PCLMUL 1
#endif

// ---- launch and dynamic shared memory -----------------------------------------------------
#if defined(ZELK_GPU_BUILD_CUDA)
// ZELK_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, stream, args...)
#define ZELK_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, stream, ...)                         \
    kernel<<<(grid), (block), (shared_bytes), (stream)>>>(__VA_ARGS__)
// Declares `name` as the block's dynamic shared memory, viewed as `type[]`.
#define ZELK_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#else
// The emulated launch runs every thread of the grid before it returns, so the
// arguments may be captured by reference.
#define ZELK_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, stream, ...)                         \
    ::zelk::emulation::launch_kernel((grid), (block), (shared_bytes), (stream),                    \
                                     [&] { kernel(__VA_ARGS__); })
#define ZELK_DYNAMIC_SHARED(type, name)                                                            \
    type* name = static_cast<type*>(::zelk::emulation::dynamic_shared_memory())
#endif
