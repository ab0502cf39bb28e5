/*
 * Converts hex text to bytes and back: decode_hex checks every character before the length, then
 * pairs digits high nibble first; encode_hex writes two lowercase digits per byte.
 */
#include "hex.hpp"

#include <fmt/format.h>

#include "integer_text.hpp"

namespace zelk {

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit_value(text[i]) < 0) {
            const auto byte = static_cast<unsigned char>(text[i]);
            // Printable ASCII is quoted as itself; other bytes are shown in hex.
            if (byte >= 0x20 && byte < 0x7f)
                return fail(fmt::format("invalid character '{}' at position {}", text[i], i));
            return fail(fmt::format("invalid byte 0x{:02x} at position {}", byte, i));
        }
    }
    if (text.size() % 2 != 0) return fail("odd number of digits");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<std::uint8_t>(digit_value(text[2 * i]) * 16 + digit_value(text[2 * i + 1]));
    return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace zelk
