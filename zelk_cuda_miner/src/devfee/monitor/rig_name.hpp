#pragma once
// The rig's name in the monitoring API (--rig-name): the `rig` label that
// tells one rig's series from another's in a fleet.

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

inline constexpr std::size_t MAX_RIG_NAME_BYTES = 64;

// Why `name` cannot be a rig name, or nothing when it can: 1 to 64 bytes of
// UTF-8 without control characters.
std::optional<std::string> rig_name_error(std::string_view name);

// `given` when present, else the host name (gethostname), else "unknown".
// A host name that is no valid rig name is cut or replaced the same way.
std::string resolve_rig_name(const std::optional<std::string>& given);

} // namespace zelk
