#include "devfee/coordinator/batch_sizing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk {

BatchBounds batch_bounds(std::uint32_t nonces_per_thread) {
    const std::uint64_t per_thread = std::max<std::uint64_t>(nonces_per_thread, 1);
    BatchBounds bounds;
    bounds.granule = std::min<std::uint64_t>(per_thread * 128, MAX_BATCH_NONCES);
    bounds.minimum = bounds.granule <= SMALL_GRANULE_MINIMUM_BATCH ? SMALL_GRANULE_MINIMUM_BATCH
                                                                   : bounds.granule;
    return bounds;
}

std::uint64_t next_batch_size(std::uint64_t batch, double kernel_ms, const BatchBounds& bounds) {
    if (kernel_ms == 0.0) return batch;
    const double factor = std::clamp(TARGET_KERNEL_MS / kernel_ms, 0.5, 2.0);
    // std::round rounds halves away from zero; 2^64 is exactly representable,
    // so anything at or above it saturates.
    const double scaled = std::round(static_cast<double>(batch) * factor);
    constexpr double two_to_64 = 18446744073709551616.0;
    std::uint64_t x = scaled >= two_to_64 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(scaled);
    const std::uint64_t g = bounds.granule;
    x = std::max(x, g);
    // Round up to a multiple of the granule; a value that cannot be rounded up
    // within 64 bits is far above the maximum anyway.
    const std::uint64_t rest = x % g;
    if (rest != 0) {
        const std::uint64_t up = g - rest;
        x = x > std::numeric_limits<std::uint64_t>::max() - up
                ? std::numeric_limits<std::uint64_t>::max()
                : x + up;
    }
    if (x < bounds.minimum) return bounds.minimum;
    return std::min(x, MAX_BATCH_NONCES);
}

std::uint64_t wave_nonces(std::uint64_t wave_threads, std::uint32_t nonces_per_thread) {
    const std::uint64_t per_thread = std::max<std::uint64_t>(nonces_per_thread, 1);
    // Both factors at most the largest batch (2^22): the product cannot overflow.
    if (wave_threads == 0 || wave_threads > MAX_BATCH_NONCES || per_thread > MAX_BATCH_NONCES)
        return 0;
    const std::uint64_t wave = wave_threads * per_thread;
    return wave > MAX_BATCH_NONCES ? 0 : wave;
}

std::uint64_t whole_waves(std::uint64_t next, std::uint64_t wave, const BatchBounds& bounds,
                          std::uint64_t previous) {
    if (wave == 0 || bounds.granule == 0 || wave % bounds.granule != 0 || next < wave) return next;
    const auto keeps_rules = [&](std::uint64_t size) {
        const bool within_factor = previous == 0 || (size >= previous ? size - previous <= previous
                                                                      : previous - size <= size);
        return size >= bounds.minimum && size <= MAX_BATCH_NONCES && within_factor;
    };
    const std::uint64_t below = next / wave * wave; // at least one wave: next >= wave
    const std::uint64_t above = below + wave;       // next <= 2^22: no overflow
    const bool below_nearer = next - below <= above - next;
    const std::uint64_t first = below_nearer ? below : above;
    const std::uint64_t second = below_nearer ? above : below;
    if (keeps_rules(first)) return first;
    if (keeps_rules(second)) return second;
    return next;
}

} // namespace zelk
