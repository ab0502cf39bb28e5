#pragma once
// Integers from text, with range checks. The causes are worded as the command
// line and the pool tests expect them:
//   "cannot parse integer from empty string", "invalid digit found in string",
//   "number too large to fit in target type", "number too small to fit in target type".

#include <concepts>
#include <limits>
#include <string_view>

#include "error.hpp"

namespace zelk {

// The value of `c` as a digit in `base` (2..16), or -1 when it is not one.
// Both letter cases count for a..f.
constexpr int digit_value(char c, unsigned base = 16) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return (v >= 0 && static_cast<unsigned>(v) < base) ? v : -1;
}

enum class PlusSign { Allowed, Rejected };

// Digits in `base` with one optional leading sign ("-" only for signed types,
// "+" unless rejected). The digits are read in order and the first fault
// found is the one reported: an invalid digit, or the value leaving T's range.
template <class T>
requires std::integral<T> || std::same_as<T, unsigned __int128> Result<T>
parse_integer(std::string_view text, unsigned base = 10, PlusSign plus = PlusSign::Allowed) {
    constexpr bool is_signed = std::is_same_v<T, unsigned __int128> ? false : std::is_signed_v<T>;
    if (text.empty()) return fail("cannot parse integer from empty string");
    bool negative = false;
    if ((text.front() == '+' && plus == PlusSign::Allowed) || (is_signed && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        // A lone sign has no digit after it: an invalid digit, not an empty value.
        if (text.empty()) return fail("invalid digit found in string");
    }
    const T max = is_signed ? static_cast<T>(std::numeric_limits<T>::max()) : static_cast<T>(~T{0});
    const T min = is_signed ? static_cast<T>(std::numeric_limits<T>::min()) : T{0};
    const T b = static_cast<T>(base);
    T value = 0;
    for (char c : text) {
        const int d = digit_value(c, base);
        if (d < 0) return fail("invalid digit found in string");
        const T digit = static_cast<T>(d);
        if (negative) {
            if (value < (min + digit) / b) return fail("number too small to fit in target type");
            value = static_cast<T>(value * b - digit);
        } else {
            if (value > (max - digit) / b) return fail("number too large to fit in target type");
            value = static_cast<T>(value * b + digit);
        }
    }
    return value;
}

} // namespace zelk
