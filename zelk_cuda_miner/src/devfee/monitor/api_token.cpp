#include "devfee/monitor/api_token.hpp"

#include <algorithm>
#include <cstdlib>

namespace zelk {

Result<std::optional<std::string>> resolve_api_token(const std::optional<std::string>& option,
                                                     const char* environment_value) {
    std::string value;
    const char* source = "--api-token";
    if (option) {
        value = *option;
    } else if (environment_value != nullptr) {
        value = environment_value;
        source = "ZELK_API_TOKEN";
    }
    if (value.empty()) return std::optional<std::string>();
    const bool printable =
        std::all_of(value.begin(), value.end(), [](char ch) { return ch > ' ' && ch < 0x7f; });
    if (!printable) return fail(std::string(source) + " must be printable ASCII without spaces");
    return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> api_token(const std::optional<std::string>& option) {
    // The environment is read only when --api-token is absent.
    return resolve_api_token(option, option ? nullptr : std::getenv("ZELK_API_TOKEN"));
}

} // namespace zelk
