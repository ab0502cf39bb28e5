#pragma once
// Our stand-in for the CUDA runtime, used by the host build of the CUDA unit.
//
// It provides exactly what the unit and its kernel use, and nothing more: the
// function qualifiers, the built-in thread coordinates, device enumeration and
// properties, device selection, copies to symbols, device memory, events with
// elapsed time, last error and error strings, the device intrinsics the kernel
// calls (a block barrier, atomic add and exchange, __ffsll, __umul64hi), and a
// kernel launch helper that runs the grid block by block on a pool of CPU
// threads. The threads of one block run as cooperative fibers on one CPU
// thread, so __syncthreads is a real barrier and __shared__ data is shared by
// the block. Error codes are the real runtime's numbers, so messages and
// status codes read the same in both builds.
//
// Device count: ZELK_EMULATED_GPUS (default 1, read once). Test-only fault
// injection lives in emulated_faults.hpp.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

// ---- qualifiers ---------------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __constant__
// All fibers of a block run on one CPU thread, and one CPU thread runs one block
// at a time, so per-thread storage is per-block storage here.
#define __shared__ static thread_local
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)

// ---- built-in types and coordinates --------------------------------------------
struct uint3 {
    unsigned int x, y, z;
};
struct dim3 {
    unsigned int x = 1, y = 1, z = 1;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
};

// Defined here (constant-initialised, visible to every user) so that reading
// them is a plain thread-local access with no initialisation wrapper.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};

// ---- errors (the real runtime's numeric codes) -----------------------------------
enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorLaunchFailure_Legacy = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999,
};

const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaGetLastError();

// ---- devices ------------------------------------------------------------------------
struct cudaDeviceProp {
    char name[256];
    std::size_t totalGlobalMem;
    std::size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    std::size_t totalConstMem;
    int major;
    int minor;
    int multiProcessorCount;
    int pciDomainID;
    int pciBusID;
    int pciDeviceID;
};

cudaError_t cudaGetDeviceCount(int* count);
// The emulation is no CUDA runtime and has no driver: both versions are 0.
cudaError_t cudaRuntimeGetVersion(int* version);
cudaError_t cudaDriverGetVersion(int* version);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetPCIBusId(char* pci_bus_id, int len, int device);
cudaError_t cudaSetDevice(int device);

enum cudaDeviceAttr { cudaDevAttrMultiProcessorCount = 16 };
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device);
// The emulated device's resident blocks per multiprocessor for a launch on the
// current device: what it reports for every kernel and block size.
cudaError_t emulated_occupancy(int* blocks, int block_size, std::size_t dynamic_shared_bytes);
template <class Kernel>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, Kernel, int block_size,
                                                          std::size_t dynamic_shared_bytes) {
    return emulated_occupancy(blocks, block_size, dynamic_shared_bytes);
}

// ---- memory -------------------------------------------------------------------------
enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct EmulatedStream;
using cudaStream_t = EmulatedStream*;

cudaError_t cudaMalloc(void** pointer, std::size_t size);
template <class T> cudaError_t cudaMalloc(T** pointer, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(pointer), size);
}
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMemset(void* pointer, int value, std::size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);

namespace zelk::emulation {
// Symbol copies, typed by the symbol's own size so that an out-of-range copy
// fails like the real runtime's (invalid value) instead of overrunning.
cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src,
                           std::size_t count, std::size_t offset, cudaMemcpyKind kind);
} // namespace zelk::emulation

template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count,
                               std::size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return zelk::emulation::copy_to_symbol(const_cast<void*>(static_cast<const void*>(&symbol)),
                                           sizeof(T), src, count, offset, kind);
}

// ---- events -------------------------------------------------------------------------
struct EmulatedEvent;
using cudaEvent_t = EmulatedEvent*;
inline constexpr unsigned int cudaEventDefault = 0x00;
inline constexpr unsigned int cudaEventBlockingSync = 0x01;
inline constexpr unsigned int cudaEventDisableTiming = 0x02;

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

// ---- device-side primitives -------------------------------------------------------------
// Blocks until every live thread of the block has arrived (threads that have
// returned from the kernel count as arrived).
void __syncthreads();

inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
inline unsigned int atomicExch(unsigned int* address, unsigned int value) {
    return __atomic_exchange_n(address, value, __ATOMIC_RELAXED);
}

inline int __ffsll(unsigned long long x) { return __builtin_ffsll(static_cast<long long>(x)); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}

namespace zelk::emulation {
// The block's dynamic shared memory (the launch's shared-byte count, at least
// 16-byte aligned). Valid inside a kernel only.
void* dynamic_shared_memory();

// Runs `thread_body` once for every thread of the grid: blocks are spread over
// a pool of CPU threads, the threads of one block run as fibers of one CPU
// thread. Returns when the whole grid has finished (an emulated launch is
// synchronous, so an event recorded after it measures the kernel). A bad
// configuration or an injected launch fault is reported through the last error,
// as the real runtime does.
void launch_kernel(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                   const std::function<void()>& thread_body);
} // namespace zelk::emulation
