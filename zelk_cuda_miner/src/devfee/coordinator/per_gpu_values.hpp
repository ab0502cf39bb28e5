#pragma once
// Options that take one value for every selected GPU or a comma list with one
// value per GPU (--cuda-nonces-per-thread): the value of each GPU slot.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"

namespace zelk {

// The value of slot `slot`: the list's only value, or its slot-th. The list is
// not empty and, with several values, has one per slot (per_gpu_values).
inline std::uint32_t per_gpu_value(std::span<const std::uint32_t> list, std::size_t slot) {
    return list.size() == 1 ? list[0] : list[slot];
}

// One value for each of `gpus` slots, or the error naming the option when the
// list has neither one value nor one per GPU ("--cuda-nonces-per-thread has 3
// values for 2 selected GPUs").
inline Result<std::vector<std::uint32_t>>
per_gpu_values(std::string_view option, std::span<const std::uint32_t> list, std::size_t gpus) {
    if (list.empty()) return fail(fmt::format("{} has no value", option));
    if (list.size() > 1 && list.size() != gpus)
        return fail(fmt::format("{} has {} values for {} selected GPU{}", option, list.size(), gpus,
                                gpus == 1 ? "" : "s"));
    std::vector<std::uint32_t> out;
    out.reserve(gpus);
    for (std::size_t slot = 0; slot < gpus; ++slot)
        out.push_back(per_gpu_value(list, slot));
    return out;
}

} // namespace zelk
