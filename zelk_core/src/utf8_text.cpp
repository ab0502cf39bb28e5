#include "utf8_text.hpp"

#include <algorithm>
#include <cstdint>

namespace zelk {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 if invalid.
std::size_t valid_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;  // no overlong forms
        if (b0 == 0xED) high = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F; // at most U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < 2 || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (i >= text.size() || byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// The number of bytes of the longest prefix that could still start a valid
// sequence, at least 1: that many bytes become one replacement character.
std::size_t invalid_prefix_length(std::string_view text) {
    for (std::size_t n = std::min<std::size_t>(text.size(), 3); n > 1; --n) {
        // A prefix of n bytes is a truncated valid sequence if extending it
        // with continuation bytes could make it valid.
        std::string probe(text.substr(0, n));
        probe.append(4 - n, static_cast<char>(0x80));
        const std::size_t length = valid_sequence_length(probe);
        if (length > n) return n;
    }
    return 1;
}

// Length of the white-space character at the start (or, with `at_end`, the end) of `text`, or 0.
std::size_t white_space_length(std::string_view text, bool at_end) {
    static constexpr std::string_view multi_byte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    if (text.empty()) return 0;
    const char c = at_end ? text.back() : text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Every other white space is a multi-byte sequence: no ASCII byte at
    // either end.
    if (static_cast<unsigned char>(c) < 0x80) return 0;
    for (std::string_view w : multi_byte) {
        if (at_end ? text.ends_with(w) : text.starts_with(w)) return w.size();
    }
    return 0;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = valid_sequence_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

namespace {

// Copies the valid sequences of `text` and lets `replace` write something in
// place of each invalid stretch; it returns how many bytes that stretch covers.
template <typename Replace> std::string map_invalid_utf8(std::string_view text, Replace replace) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t n = valid_sequence_length(text);
        if (n != 0) {
            out.append(text.substr(0, n));
        } else {
            n = replace(text, out);
        }
        text.remove_prefix(n);
    }
    return out;
}

} // namespace

std::string utf8_lossy(std::string_view text) {
    return map_invalid_utf8(text, [](std::string_view rest, std::string& out) {
        out.append("\xEF\xBF\xBD");
        return invalid_prefix_length(rest);
    });
}

std::string escape_invalid_utf8(std::string_view text) {
    return map_invalid_utf8(text, [](std::string_view rest, std::string& out) -> std::size_t {
        static constexpr char digits[] = "0123456789abcdef";
        const auto byte = static_cast<std::uint8_t>(rest.front());
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 15];
        return 1;
    });
}

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_length(text, false))
        text.remove_prefix(n);
    while (std::size_t n = white_space_length(text, true))
        text.remove_suffix(n);
    return text;
}

} // namespace zelk
