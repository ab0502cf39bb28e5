#pragma once
// Where the monitoring API listens: the --api-bind value ADDR:PORT, with ADDR
// an IPv4 literal, an IPv6 literal in brackets, or a host name resolved when
// the run starts; PORT 0..65535, where 0 lets the system pick a free port.

#include <netdb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zelk {

enum class ApiHostKind : std::uint8_t { Ipv4, Ipv6, Name };

struct ApiBind {
    std::string host; // an IPv6 literal without its brackets
    std::uint16_t port = 0;
    ApiHostKind kind = ApiHostKind::Name;

    friend bool operator==(const ApiBind&, const ApiBind&) = default;
};

// The form alone; nothing is resolved. Errors name what is wrong: no port, a
// port that is not a number or out of range, no address, a malformed literal
// or host name.
Result<ApiBind> parse_api_bind(std::string_view text);

// A bind with its address resolved to a numeric one.
struct ApiEndpoint {
    std::string address; // numeric, an IPv6 one without brackets
    std::uint16_t port = 0;
    bool ipv6 = false;
    bool loopback = false;
    std::string name; // the host name it was bound by, empty for a literal

    friend bool operator==(const ApiEndpoint&, const ApiEndpoint&) = default;
};

// The system resolver's signature; tests give their own.
using AddressLookup = int (*)(const char* node, const char* service, const ::addrinfo* hints,
                              ::addrinfo** result);

// Literals as they are; a host name through `lookup`, taking its first IPv4
// address, else its first IPv6 one ("unknown host" when it has none).
Result<ApiEndpoint> resolve_api_bind(const ApiBind& bind, AddressLookup lookup = nullptr);

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool is_loopback_address(std::string_view numeric_address);

// "127.0.0.1:8080" or "[::1]:8080".
std::string format_host_port(std::string_view address, std::uint16_t port, bool ipv6);

// The whole start-up check of --api-bind: parse, resolve, and refuse an address
// other than loopback when no API token is set, since everyone who can reach it
// could read the run's state.
Result<ApiEndpoint> api_endpoint(std::string_view bind_text, bool token_set);

// The same, and beyond loopback the token must hold at least 128 bits
// (api_token_strength_error).
Result<ApiEndpoint> api_endpoint(std::string_view bind_text,
                                 const std::optional<std::string>& token);

} // namespace zelk
