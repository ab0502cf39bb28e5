/*
 * Validates rig names and picks the run's rig name. An explicit name is returned as given;
 * otherwise the host name is cut to the byte limit and checked by the same rule, and "unknown" is
 * used when it cannot be read or fails the check.
 */
#include "devfee/monitor/rig_name.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace zelk {

std::optional<std::string> rig_name_error(std::string_view name) {
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        // The cast keeps bytes of multi-byte UTF-8 sequences (0x80 and above) from reading as
        // negative, so only ASCII controls and DEL count.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (name.empty() || name.size() > MAX_RIG_NAME_BYTES || control || !is_valid_utf8(name))
        return fmt::format("a rig name is 1 to {} bytes of UTF-8 without control characters",
                           MAX_RIG_NAME_BYTES);
    return std::nullopt;
}

std::string resolve_rig_name(const std::optional<std::string>& given) {
    // A given name is returned as is, without a call to rig_name_error here.
    if (given) return *given;
    std::array<char, 256> host{};
    // Passing one byte less than the zero-filled buffer keeps its last byte zero, so a truncated
    // host name is still terminated.
    if (gethostname(host.data(), host.size() - 1) != 0) return "unknown";
    std::string name(host.data());
    // A cut can split a multi-byte UTF-8 character; the check below then rejects the name and
    // "unknown" is returned.
    if (name.size() > MAX_RIG_NAME_BYTES) name.resize(MAX_RIG_NAME_BYTES);
    return rig_name_error(name) ? std::string("unknown") : name;
}

} // namespace zelk
