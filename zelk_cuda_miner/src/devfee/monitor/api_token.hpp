#pragma once
// The monitoring API's bearer token: --api-token-file, else --api-token, else
// ZELK_API_TOKEN; and how strong it must be to serve beyond loopback.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zelk {

// A non-empty --api-token value is the token; an empty one means no token (and
// the environment is not read); without --api-token, a non-empty
// `environment_value` (ZELK_API_TOKEN, null when unset) is the token. A token
// travels in an HTTP header, so it must be printable ASCII without spaces.
Result<std::optional<std::string>> resolve_api_token(const std::optional<std::string>& option,
                                                     const char* environment_value);

// The same, reading ZELK_API_TOKEN from the process environment.
Result<std::optional<std::string>> api_token(const std::optional<std::string>& option);

// The token in `path` (--api-token-file, the file a scraper's credentials file
// names too), read once, without the white space around it. The file must not
// be readable or writable by group or others: the error then says which chmod
// to run. An empty file or a token that does not fit a header is an error.
Result<std::string> read_api_token_file(const std::filesystem::path& path);

// The token's strength in bits, estimated from the smallest of these
// alphabets that holds all of its characters: decimal digits (log2 10 bits a
// character), hex digits (4), base64 and base64url with "=" padding not
// counted (6), any printable ASCII (log2 94).
double api_token_bits(std::string_view token);

// Why `token` is too weak to serve beyond loopback (under 128 bits by
// api_token_bits), or nothing when it is strong enough.
std::optional<std::string> api_token_strength_error(std::string_view token);

} // namespace zelk
