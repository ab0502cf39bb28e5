// The classification of pool failures, on arbitrary error texts: the JSON-RPC
// error value after "RPC error: " and the keyword rules.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devfee/pool/pool_error.hpp"
#include "fuzz_check.hpp"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const PoolErrorKind by_keywords = classify_error_text(text);
    FUZZ_CHECK(by_keywords == classify_error_text(text));
    FUZZ_CHECK(static_cast<unsigned>(by_keywords) <= static_cast<unsigned>(PoolErrorKind::Other));
    FUZZ_CHECK(!pool_error_kind_name(by_keywords).empty());
    // Only ASCII letter case is folded: changing it changes nothing.
    FUZZ_CHECK(classify_error_text(fuzz::ascii_upper(text)) == by_keywords);
    FUZZ_CHECK(classify_error_text(fuzz::ascii_lower(text)) == by_keywords);
    // The first rule that matches decides: an authorization keyword anywhere wins.
    if (fuzz::ascii_lower(text).find("unauthorized") != std::string::npos)
        FUZZ_CHECK(by_keywords == PoolErrorKind::Unauthorized);

    const ErrorAdvice advice = classify_pool_error(text);
    FUZZ_CHECK(advice == classify_pool_error(text));
    FUZZ_CHECK(static_cast<unsigned>(advice.kind) <= static_cast<unsigned>(PoolErrorKind::Other));
    if (advice.retry_delay) {
        FUZZ_CHECK(advice.retry_delay->count() > 0);
        FUZZ_CHECK(*advice.retry_delay <= MAX_POOL_RETRY_DELAY);
    }
    const bool has_marker = text.find("RPC error: ") != std::string_view::npos;
    if (!has_marker) {
        // Without the marker only the keywords count, and the pool gave no delay.
        FUZZ_CHECK(!advice.retry_delay);
        FUZZ_CHECK(advice.kind == by_keywords);
    } else if (advice.kind != by_keywords) {
        // Only one of the three codes overrides the keywords.
        FUZZ_CHECK(advice.kind == PoolErrorKind::Stale || advice.kind == PoolErrorKind::Preparing ||
                   advice.kind == PoolErrorKind::Duplicate);
    }
    // A cause appended after the value (": x" can never complete a JSON
    // value) leaves the keywords alone to decide, and no delay.
    const std::string appended = std::string(text) + ": x";
    const ErrorAdvice tail = classify_pool_error(appended);
    FUZZ_CHECK(!tail.retry_delay);
    FUZZ_CHECK(tail.kind == classify_error_text(appended));
    return 0;
}
