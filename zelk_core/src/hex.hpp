#pragma once
// Hexadecimal text to bytes and back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace zelk {

// Upper- or lower-case digits, an even number of them, nothing else.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Two lowercase digits per byte, in order.
std::string encode_hex(std::span<const std::uint8_t> bytes);

} // namespace zelk
