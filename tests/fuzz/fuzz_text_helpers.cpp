// Text that comes from the environment or a peer: the ZELK_CPU_BACKEND value,
// hexadecimal text, and the UTF-8 helpers (validation, lossy decoding,
// trimming, and the escaping of console lines).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "console/console_log.hpp"
#include "cpu.hpp"
#include "fuzz_check.hpp"
#include "hex.hpp"
#include "utf8_text.hpp"

namespace {

using namespace zelk;

constexpr std::string_view INVALID_PREFIX = "invalid ZELK_CPU_BACKEND=\"";
constexpr std::string_view INVALID_SUFFIX =
    "\"; expected auto, scalar, pclmul, avx2, avx512, neon, or neon-pmull";

void check_backend(std::string_view raw) {
    const Result<CpuBackendRequest> request = parse_backend_request(raw);
    const Result<CpuBackendRequest> again = parse_backend_request(raw);
    FUZZ_CHECK(request.has_value() == again.has_value());
    if (request) {
        FUZZ_CHECK(*request == *again);
    } else {
        FUZZ_CHECK(request.error() == again.error());
        const std::string message = request.error().full_text();
        FUZZ_CHECK(message.starts_with(INVALID_PREFIX) && message.ends_with(INVALID_SUFFIX));
        FUZZ_CHECK(is_valid_utf8(message));
        // Only valid UTF-8 is ever judged invalid; anything else means auto.
        FUZZ_CHECK(is_valid_utf8(raw));
    }
    if (!is_valid_utf8(raw) || trim_white_space(raw).empty())
        FUZZ_CHECK(request && *request == CpuBackendRequest::Auto);

    // ASCII letter case and surrounding white space do not change the verdict.
    const auto same_verdict = [&](const std::string& other) {
        const Result<CpuBackendRequest> r = parse_backend_request(other);
        FUZZ_CHECK(r.has_value() == request.has_value());
        if (r) FUZZ_CHECK(*r == *request);
    };
    same_verdict(fuzz::ascii_upper(raw));
    same_verdict(fuzz::ascii_lower(raw));
    same_verdict(" \t" + std::string(raw) + "\u3000\n");
    // Unset is auto.
    FUZZ_CHECK(parse_backend_request(std::nullopt) == CpuBackendRequest::Auto);
}

void check_hex(std::string_view text, std::span<const std::uint8_t> bytes) {
    const auto decoded = decode_hex(text);
    const auto again = decode_hex(text);
    FUZZ_CHECK(decoded.has_value() == again.has_value());
    if (decoded) {
        FUZZ_CHECK(*decoded == *again);
        FUZZ_CHECK(text.size() % 2 == 0);
        FUZZ_CHECK(decoded->size() == text.size() / 2);
        FUZZ_CHECK(encode_hex(*decoded) == fuzz::ascii_lower(text));
    } else {
        FUZZ_CHECK(decoded.error() == again.error());
        FUZZ_CHECK(!decoded.error().message().empty());
        // Odd length, or a character that is not a hexadecimal digit.
        bool all_digits = true;
        for (const char c : text)
            all_digits = all_digits && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                                        (c >= 'A' && c <= 'F'));
        FUZZ_CHECK(text.size() % 2 == 1 || !all_digits);
    }
    // Any bytes encode to lowercase digits that decode to the same bytes.
    const std::string encoded = encode_hex(bytes);
    FUZZ_CHECK(encoded.size() == 2 * bytes.size());
    FUZZ_CHECK(encoded == fuzz::ascii_lower(encoded));
    const auto round_trip = decode_hex(encoded);
    FUZZ_CHECK(round_trip.has_value());
    FUZZ_CHECK(std::equal(round_trip->begin(), round_trip->end(), bytes.begin(), bytes.end()));
    FUZZ_CHECK(decode_hex(fuzz::ascii_upper(encoded)) == *round_trip);
}

void check_utf8(std::string_view text) {
    const bool valid = is_valid_utf8(text);
    FUZZ_CHECK(valid == is_valid_utf8(text));

    const std::string lossy = utf8_lossy(text);
    FUZZ_CHECK(is_valid_utf8(lossy));
    if (valid) FUZZ_CHECK(lossy == text);
    FUZZ_CHECK(utf8_lossy(lossy) == lossy);

    const std::string escaped = escape_invalid_utf8(text);
    FUZZ_CHECK(is_valid_utf8(escaped));
    if (valid) FUZZ_CHECK(escaped == text);
    FUZZ_CHECK(escaped.size() >= text.size());
    FUZZ_CHECK(escape_invalid_utf8(escaped) == escaped);

    // Trimming takes a piece out of the middle, and only once.
    const std::string_view trimmed = trim_white_space(text);
    FUZZ_CHECK(trimmed.data() >= text.data() &&
               trimmed.data() + trimmed.size() <= text.data() + text.size());
    FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
    if (valid) FUZZ_CHECK(is_valid_utf8(trimmed));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_backend(text);
    check_hex(text, std::span<const std::uint8_t>(data, size));
    check_utf8(text);
    return 0;
}
