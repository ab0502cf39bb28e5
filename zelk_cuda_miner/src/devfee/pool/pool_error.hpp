#pragma once
// Classification of pool failures: every failed template request or share
// submission becomes a PoolErrorKind, with the retry delay the pool asked for
// when it gave one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk {

enum class PoolErrorKind : std::uint8_t {
    Preparing = 0,    // no template ready yet; retry soon
    Stale = 1,        // template unknown, expired, consumed or busy
    Duplicate = 2,    // share already submitted
    Unauthorized = 3, // authentication refused; the calling thread stops
    Other = 4,
};

// The kind's name as it appears in log lines ("Preparing", ...).
std::string_view pool_error_kind_name(PoolErrorKind kind);

// The longest retry delay a pool may ask for.
inline constexpr std::chrono::milliseconds MAX_POOL_RETRY_DELAY{60'000};

struct ErrorAdvice {
    std::optional<std::chrono::milliseconds> retry_delay; // only when the pool gave one
    PoolErrorKind kind = PoolErrorKind::Other;

    friend bool operator==(const ErrorAdvice&, const ErrorAdvice&) = default;
};

// JSON-RPC error codes with a meaning to the miner.
inline constexpr std::int64_t RPC_CODE_STALE = -32010;
inline constexpr std::int64_t RPC_CODE_PREPARING = -32011;
inline constexpr std::int64_t RPC_CODE_DUPLICATE = -32012;

// The kind and delay of a full error text. A text that carries "RPC error: "
// followed by exactly one JSON object (and nothing but white space after it)
// is judged by the object's "code" and "data"."retry_in_ms"; everything else
// by keywords.
ErrorAdvice classify_pool_error(std::string_view error_text);

// The keyword rules alone, on the text with ASCII letters lowered.
PoolErrorKind classify_error_text(std::string_view error_text);

} // namespace zelk
