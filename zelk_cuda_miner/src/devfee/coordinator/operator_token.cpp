#include "devfee/coordinator/operator_token.hpp"

#include <cstdlib>

#include "devfee/support/option_or_environment.hpp"
#include "utf8_text.hpp"

namespace zelk {

Result<std::optional<std::string>> resolve_operator_token(const std::optional<std::string>& key,
                                                          const char* environment_value) {
    const std::optional<OptionValue> token =
        option_or_environment(key, "--key", environment_value, "ZELK_MINING_KEY");
    if (!token) return std::optional<std::string>();
    // As before: a value from the environment must be UTF-8.
    if (!key && !is_valid_utf8(token->value))
        return fail("ZELK_MINING_KEY must contain valid UTF-8");
    return std::optional<std::string>(token->value);
}

Result<std::optional<std::string>> operator_token(const std::optional<std::string>& key) {
    // The environment is read only when --key is absent.
    return resolve_operator_token(key, key ? nullptr : std::getenv("ZELK_MINING_KEY"));
}

} // namespace zelk
