/*
 * Recognises the label "GPU<digits>". The size check of 4 requires at least one digit, so "gpu12"
 * gives "12", while "GPU" and "GPU-1" give nothing.
 */
#include "devfee/gpu/gpu_label.hpp"

#include <algorithm>

#include "ascii.hpp"

namespace zelk {

std::optional<std::string_view> gpu_label_digits(std::string_view text) {
    if (text.size() < 4 || !equal_ignoring_ascii_case(text.substr(0, 3), "GPU"))
        return std::nullopt;
    const std::string_view digits = text.substr(3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digits;
}

} // namespace zelk
