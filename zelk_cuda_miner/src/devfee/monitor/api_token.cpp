/*
 * Resolves the API's bearer token from an option, the environment or a private file, and refuses
 * any token that cannot travel in an HTTP header. It also estimates a token's strength so that a
 * weak one can be refused beyond loopback. fits_a_header is the one shape check that all three
 * sources share. api_token_bits picks the narrowest alphabet holding the token and multiplies its
 * length by that alphabet's bits, and api_token_strength_error compares the result with
 * MIN_BEYOND_LOOPBACK_BITS.
 */
#include "devfee/monitor/api_token.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "devfee/support/option_or_environment.hpp"
#include "devfee/support/private_file.hpp"

namespace zelk {
namespace {

// The bar works out as 32 hex digits (32 × 4 = 128), 22 base64 characters (22 × 6 = 132) or 20
// printable characters (20 × log2 94 ≈ 131).
constexpr double MIN_BEYOND_LOOPBACK_BITS = 128;

// Accepts only the bytes from '!' to '~'. Spaces, control bytes, DEL and any byte of 0x80 or above
// fail, whether char is signed or not. An empty value passes.
bool fits_a_header(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) { return ch > ' ' && ch < 0x7f; });
}

bool all_of(std::string_view text, bool (*in)(char)) {
    return std::all_of(text.begin(), text.end(), in);
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_hex(char ch) {
    return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}
bool is_base64(char ch) {
    return is_digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '+' ||
           ch == '/' || ch == '-' || ch == '_';
}

} // namespace

Result<std::optional<std::string>> resolve_api_token(const std::optional<std::string>& option,
                                                     const char* environment_value) {
    const std::optional<OptionValue> token =
        option_or_environment(option, "--api-token", environment_value, "ZELK_API_TOKEN");
    // When option_or_environment yields nothing, the result is an empty optional rather than an
    // error, and the API then asks for no token.
    if (!token) return std::optional<std::string>();
    // The error names token->source, so it points at the option or the variable that held the bad
    // value.
    if (!fits_a_header(token->value))
        return fail(fmt::format("{} must be printable ASCII without spaces", token->source));
    return std::optional<std::string>(token->value);
}

Result<std::optional<std::string>> api_token(const std::optional<std::string>& option) {
    // The environment is read only when --api-token is absent.
    return resolve_api_token(option, option ? nullptr : std::getenv("ZELK_API_TOKEN"));
}

Result<std::string> read_api_token_file(const std::filesystem::path& path) {
    // The file's text must meet the same header rule as a token given by option or environment.
    std::string token = ZELK_TRY(read_secret_file(path, "--api-token-file"));
    if (!fits_a_header(token))
        return fail(
            fmt::format("--api-token-file {}: the token must be printable ASCII without spaces",
                        path.string()));
    return token;
}

double api_token_bits(std::string_view token) {
    std::string_view counted = token;
    double alphabet = 94; // printable ASCII but the space
    // Alphabets are tried narrowest first, so "1234" counts as decimal (4 × log2 10 ≈ 13.3 bits),
    // although it is also hex and base64.
    if (all_of(token, is_digit)) {
        alphabet = 10;
    } else if (all_of(token, is_hex)) {
        alphabet = 16;
    } else {
        // base64's padding tells nothing.
        while (counted.ends_with('='))
            counted.remove_suffix(1);
        // Padding is dropped only when the rest is base64. Example: "abc=" is not hex, so it
        // counts as "abc" at 3 × 6 = 18 bits. Otherwise the whole token, '=' included, counts at
        // log2 94 bits a character.
        if (all_of(counted, is_base64))
            alphabet = 64;
        else
            counted = token;
    }
    // Length of the counted part times log2 of the alphabet: 32 hex digits give 32 × 4 = 128 bits.
    // An empty token is "all digits" and gives 0.
    return static_cast<double>(counted.size()) * std::log2(alphabet);
}

std::optional<std::string> api_token_strength_error(std::string_view token) {
    // The estimate shown is floored, so a token of about 127.9 bits reads as 127 and never looks
    // as if it reached 128.
    if (api_token_bits(token) >= MIN_BEYOND_LOOPBACK_BITS) return std::nullopt;
    return fmt::format(
        "its API token must hold at least 128 bits: 32 hex digits, 22 characters of base64 or "
        "base64url, or 20 of printable ASCII mixed beyond those (this one holds about {:.0f}); "
        "`openssl rand -hex 16` makes one",
        std::floor(api_token_bits(token)));
}

} // namespace zelk
