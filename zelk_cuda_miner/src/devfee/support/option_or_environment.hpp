#pragma once
// The rule every secret option of the program follows: the option when it is
// given (an empty one means "none", and the environment is then not read),
// else its environment entry when that is set and not empty.

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

struct OptionValue {
    std::string value;
    std::string_view source; // the option's or the environment entry's name
};

// `environment_value` is the entry's value, null when unset; callers pass
// std::getenv(environment_name) only when the option is absent.
inline std::optional<OptionValue> option_or_environment(const std::optional<std::string>& option,
                                                        std::string_view option_name,
                                                        const char* environment_value,
                                                        std::string_view environment_name) {
    if (option) {
        if (option->empty()) return std::nullopt;
        return OptionValue{*option, option_name};
    }
    if (environment_value == nullptr || *environment_value == '\0') return std::nullopt;
    return OptionValue{environment_value, environment_name};
}

} // namespace zelk
