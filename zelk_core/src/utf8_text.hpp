#pragma once
// UTF-8 helpers for text that comes from outside (the CUDA runtime, the command
// line): validation, lossy decoding and white-space trimming.

#include <string>
#include <string_view>

namespace zelk {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD (one per maximal invalid prefix).
std::string utf8_lossy(std::string_view text);

// `text` without leading and trailing white space: tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trim_white_space(std::string_view text);

} // namespace zelk
