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

} // namespace zelk
