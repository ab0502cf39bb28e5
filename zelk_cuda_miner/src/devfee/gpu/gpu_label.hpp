#pragma once
// GPUs by the label the listing and the log print ("GPU0", "GPU2"): accepted
// wherever a CUDA ordinal is, so that a user can copy what the program shows.

#include <optional>
#include <string_view>

namespace zelk {

// The digits of "GPU<digits>" (the prefix in any ASCII case, one or more
// decimal digits after it, nothing else); nothing for any other text.
std::optional<std::string_view> gpu_label_digits(std::string_view text);

} // namespace zelk
