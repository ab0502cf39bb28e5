#pragma once
// Adaptive batch sizes: each GPU's jobs aim at 30 ms of kernel time, change by
// at most a factor of two per job, stay a multiple of the granule (the nonces
// one block of 128 threads covers), and stay within [minimum, 4194304].

#include <cstdint>

namespace zelk {

inline constexpr std::uint64_t MAX_BATCH_NONCES = 4194304;
inline constexpr std::uint64_t SMALL_GRANULE_MINIMUM_BATCH = 8192;
inline constexpr double TARGET_KERNEL_MS = 30.0;

struct BatchBounds {
    std::uint64_t granule = 0; // min(nonces per thread x 128, 4194304)
    std::uint64_t minimum = 0; // 8192 when the granule is at most 8192, else the granule
};

// The bounds for a --cuda-nonces-per-thread value (0 is taken as 1).
BatchBounds batch_bounds(std::uint32_t nonces_per_thread);

// The next batch size after a job of `kernel_ms` (finite, not negative) on a
// batch of `batch` nonces. A time of exactly 0 keeps the size.
std::uint64_t next_batch_size(std::uint64_t batch, double kernel_ms, const BatchBounds& bounds);

} // namespace zelk
