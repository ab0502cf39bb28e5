/*
 * Turns the text of a failed pool request into advice: a kind and, when the pool gave one, a retry
 * delay. classify_error_text lowers the text and tries ordered substring rules.
 * classify_pool_error prefers a JSON-RPC error object found after "RPC error: ", reading its
 * integer code and data.retry_in_ms. It falls back to the keyword kind when the object is absent,
 * malformed or empty, or when its code is none of the three known ones.
 */
#include "devfee/pool/pool_error.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "ascii.hpp"

namespace zelk {
namespace {

// True when any needle occurs in the haystack; an empty needle list gives false.
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

} // namespace

std::string_view pool_error_kind_name(PoolErrorKind kind) {
    switch (kind) {
    case PoolErrorKind::Preparing:
        return "Preparing";
    case PoolErrorKind::Stale:
        return "Stale";
    case PoolErrorKind::Duplicate:
        return "Duplicate";
    case PoolErrorKind::Unauthorized:
        return "Unauthorized";
    case PoolErrorKind::Other:
        return "Other";
    }
    // Reached only for a value outside the enumerators, such as a byte cast to PoolErrorKind.
    return "Other";
}

PoolErrorKind classify_error_text(std::string_view error_text) {
    const std::string lower = ascii_lower(error_text);
    // The order matters: the first rule that matches decides.
    if (contains_any(lower, {"unauthorized"})) return PoolErrorKind::Unauthorized;
    // Example: "HTTP 403 duplicate share" lowers to a text containing "http 403", so it is
    // Unauthorized even though "duplicate" also matches later.
    if (contains_any(lower, {"forbidden", "http 401", "http 403", "authentication refused"}))
        return PoolErrorKind::Unauthorized;
    // Checked before the Preparing and Stale rules, so "duplicate stale share" is Duplicate.
    if (contains_any(lower, {"duplicate"})) return PoolErrorKind::Duplicate;
    if (contains_any(lower, {"template is being prepared", "pool template is being prepared"}))
        return PoolErrorKind::Preparing;
    if (contains_any(lower, {"stale", "unknown, expired, consumed, or busy"}))
        return PoolErrorKind::Stale;
    if (contains_any(lower, {"unknown template", "template expired", "template is expired"}))
        return PoolErrorKind::Stale;
    return PoolErrorKind::Other;
}

ErrorAdvice classify_pool_error(std::string_view error_text) {
    const ErrorAdvice by_keywords{std::nullopt, classify_error_text(error_text)};
    static constexpr std::string_view marker = "RPC error: ";
    // Only the first marker counts; a second marker inside `rest` makes the JSON parse fail, and
    // the text is then judged by keywords.
    const auto at = error_text.find(marker);
    if (at == std::string_view::npos) return by_keywords;

    // One JSON value, optionally surrounded by white space, and nothing else:
    // an error text with a cause appended after the object is judged by keywords.
    const std::string_view rest = error_text.substr(at + marker.size());
    // A NUL byte is never part of JSON text; the parser would take it for the
    // end of the input and ignore whatever follows.
    if (rest.find('\0') != std::string_view::npos) return by_keywords;
    // With exceptions off, malformed input, including any non-space text after the value, yields a
    // discarded value instead of throwing.
    const auto value = nlohmann::json::parse(rest.begin(), rest.end(), nullptr,
                                             /*allow_exceptions=*/false);
    // An empty object has neither code nor data, so it holds nothing better than the keywords.
    if (value.is_discarded() || !value.is_object() || value.empty()) return by_keywords;

    std::optional<std::int64_t> code;
    if (auto it = value.find("code"); it != value.end()) {
        // The parser stores non-negative integers as unsigned, so both branches are needed.
        // Unsigned values above INT64_MAX, floats and strings leave `code` empty.
        if (it->is_number_integer() && !it->is_number_unsigned()) {
            code = it->get<std::int64_t>();
        } else if (it->is_number_unsigned() &&
                   it->get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            code = static_cast<std::int64_t>(it->get<std::uint64_t>());
        }
    }

    ErrorAdvice advice;
    if (auto data = value.find("data"); data != value.end() && data->is_object()) {
        if (auto retry = data->find("retry_in_ms");
            retry != data->end() && retry->is_number_unsigned()) {
            // Only a non-negative integer is read; a negative, fractional or string value gives no
            // delay. Zero also means no delay, and for example 90000 is capped to 60000 ms.
            const std::uint64_t ms = retry->get<std::uint64_t>();
            if (ms > 0)
                advice.retry_delay = std::chrono::milliseconds(
                    std::min<std::uint64_t>(ms, MAX_POOL_RETRY_DELAY.count()));
        }
    }

    // An empty `code` equals none of the constants, so the keyword kind is used. The delay read
    // from the object is kept either way.
    if (code == RPC_CODE_DUPLICATE)
        advice.kind = PoolErrorKind::Duplicate;
    else if (code == RPC_CODE_PREPARING)
        advice.kind = PoolErrorKind::Preparing;
    else if (code == RPC_CODE_STALE)
        advice.kind = PoolErrorKind::Stale;
    else
        advice.kind = by_keywords.kind;
    return advice;
}

} // namespace zelk
