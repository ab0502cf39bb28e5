#pragma once
// Adaptive batch sizes: each GPU's jobs aim at 30 ms of kernel time, change by
// at most a factor of two per job, stay a multiple of the granule (the nonces
// one block of 128 threads covers), and stay within [minimum, 4194304]. Where
// the device reports the launch's wave, the size then moves to the nearest whole
// number of waves, so that no launch ends in a partial wave of blocks.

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

// The nonces one wave of the launch covers: its resident threads (the device's
// multiprocessors x the blocks of the launch each holds x threads per block) x
// nonces per thread; 0 when the wave is unknown (0 threads) or passes the largest
// batch.
std::uint64_t wave_nonces(std::uint64_t wave_threads, std::uint32_t nonces_per_thread);

// `next` (next_batch_size's answer after a job of `previous` nonces) moved to the
// nearer whole number of waves of `wave` nonces that keeps every rule of
// next_batch_size: at least the minimum, at most the largest batch, within a
// factor of two of `previous` (a `previous` of 0 sets no such limit). A launch of
// it ends with no partial wave of blocks. `next` stays as it is when it is below
// one wave, when neither neighbouring whole number of waves keeps the rules, or
// when the wave is 0 or not a multiple of the granule.
std::uint64_t whole_waves(std::uint64_t next, std::uint64_t wave, const BatchBounds& bounds,
                          std::uint64_t previous);

} // namespace zelk
