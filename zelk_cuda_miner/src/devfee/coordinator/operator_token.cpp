#include "devfee/coordinator/operator_token.hpp"

#include <cstdlib>

#include "utf8_text.hpp"

namespace zelk {

Result<std::optional<std::string>> resolve_operator_token(const std::optional<std::string>& key,
                                                          const char* environment_value) {
    if (key) {
        if (key->empty()) return std::optional<std::string>();
        return std::optional<std::string>(*key);
    }
    if (environment_value == nullptr) return std::optional<std::string>();
    const std::string value(environment_value);
    if (!is_valid_utf8(value)) return fail("ZELK_MINING_KEY must contain valid UTF-8");
    if (value.empty()) return std::optional<std::string>();
    return std::optional<std::string>(value);
}

Result<std::optional<std::string>> operator_token(const std::optional<std::string>& key) {
    // The environment is read only when --key is absent.
    return resolve_operator_token(key, key ? nullptr : std::getenv("ZELK_MINING_KEY"));
}

} // namespace zelk
