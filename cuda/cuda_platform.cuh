#pragma once
// What the CUDA unit builds on: the real CUDA runtime under nvcc, or our
// emulation of it in the host build. Also the two constructs that have no
// plain C++ spelling: a kernel launch and dynamic shared memory.

#if defined(ZELK_GPU_BUILD_CUDA)
#include <cuda_runtime.h>

// ZELK_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, stream, args...)
#define ZELK_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, stream, ...)                         \
    kernel<<<(grid), (block), (shared_bytes), (stream)>>>(__VA_ARGS__)
// Declares `name` as the block's dynamic shared memory, viewed as `type[]`.
#define ZELK_DYNAMIC_SHARED(type, name) extern __shared__ type name[]

#else
#include "emulation/cuda_emulation.hpp"

// The emulated launch runs every thread of the grid before it returns, so the
// arguments may be captured by reference.
#define ZELK_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, stream, ...)                         \
    ::zelk::emulation::launch_kernel((grid), (block), (shared_bytes), (stream),                    \
                                     [&] { kernel(__VA_ARGS__); })
#define ZELK_DYNAMIC_SHARED(type, name)                                                            \
    type* name = static_cast<type*>(::zelk::emulation::dynamic_shared_memory())
#endif
