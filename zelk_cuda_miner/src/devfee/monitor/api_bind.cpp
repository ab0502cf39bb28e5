/*
 * Parses an ADDR:PORT text into an address kind and a port, then resolves a host name to one
 * numeric address and marks it loopback or not. The two api_endpoint overloads chain parsing and
 * resolving, and the optional-token one builds on the boolean one. Together they refuse a
 * non-loopback endpoint that has no token, or whose token is too weak.
 */
#include "devfee/monitor/api_bind.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "devfee/monitor/api_token.hpp"
#include "integer_text.hpp"

namespace zelk {
namespace {

bool is_ipv4_literal(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6_literal(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool looks_like_ipv4(std::string_view text) {
    return text.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Letters, digits, "-" and "." in labels of 1..63 characters, 253 at most.
bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t label = 0;
    for (char ch : text) {
        if (ch == '.') {
            // An empty label (a leading dot, or two dots in a row) is refused. A trailing dot
            // leaves a finished label behind, so "a." passes.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '-';
        // The label length grows only for a valid character, so the 64th character of one label
        // fails.
        if (!ok || ++label > 63) return false;
    }
    return true;
}

std::string numeric_address(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST formats the address without a reverse lookup. The empty result on failure is
    // turned into an error by resolve_api_bind.
    if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return text;
}

} // namespace

Result<ApiBind> parse_api_bind(std::string_view text) {
    ApiBind bind;
    std::string_view port_text;
    // The bracketed form splits "[::1]:8080" into host "::1" and port text "8080"; the text after
    // ']' must begin with ':'.
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return fail(fmt::format("`{}`: missing `]` after the IPv6 address", text));
        bind.host = std::string(text.substr(1, close - 1));
        // close + 1 >= size catches "[::1]" with nothing after the bracket.
        if (close + 1 >= text.size() || text[close + 1] != ':')
            return fail(fmt::format("`{}`: no port (ADDR:PORT)", text));
        port_text = text.substr(close + 2);
        if (!is_ipv6_literal(bind.host))
            return fail(fmt::format("`{}`: `{}` is not an IPv6 address", text, bind.host));
        bind.kind = ApiHostKind::Ipv6;
    } else {
        // The last colon splits, so an unbracketed IPv6 literal is cut inside itself. "::1:80"
        // gives host "::1", which is valid IPv6 and gets the brackets message. "fe80::1" gives
        // "fe80:", which fails as a host name.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return fail(fmt::format("`{}`: no port (ADDR:PORT)", text));
        bind.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        if (bind.host.empty()) return fail(fmt::format("`{}`: no address (ADDR:PORT)", text));
        if (bind.host.find(':') != std::string::npos && is_ipv6_literal(bind.host))
            return fail(fmt::format("`{}`: an IPv6 address goes in brackets ([ADDR]:PORT)", text));
        if (looks_like_ipv4(bind.host)) {
            if (!is_ipv4_literal(bind.host))
                return fail(fmt::format("`{}`: `{}` is not an IPv4 address", text, bind.host));
            bind.kind = ApiHostKind::Ipv4;
        } else {
            if (!is_host_name(bind.host))
                return fail(fmt::format("`{}`: `{}` is not a host name", text, bind.host));
            bind.kind = ApiHostKind::Name;
        }
    }
    if (port_text.empty()) return fail(fmt::format("`{}`: no port (ADDR:PORT)", text));
    // The port is read into 64 bits, so 70000 reaches the range check and gets the range message.
    const auto port = parse_integer<std::uint64_t>(port_text, 10, PlusSign::Rejected);
    if (!port) return fail(fmt::format("`{}`: port `{}` is not a number", text, port_text));
    if (*port > 65535)
        return fail(fmt::format("`{}`: port {} is out of range (0 to 65535)", text, *port));
    bind.port = static_cast<std::uint16_t>(*port);
    return bind;
}

bool is_loopback_address(std::string_view numeric_address) {
    const std::string text(numeric_address);
    in_addr v4{};
    // s_addr is in network order; ntohl puts the first octet in the top byte, so 127.x.y.z yields
    // 127 after the shift.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

std::string format_host_port(std::string_view address, std::uint16_t port, bool ipv6) {
    return ipv6 ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
}

Result<ApiEndpoint> resolve_api_bind(const ApiBind& bind, AddressLookup lookup) {
    // A null lookup means the system resolver.
    if (lookup == nullptr) lookup = ::getaddrinfo;
    ApiEndpoint endpoint;
    endpoint.port = bind.port;
    // Literals need no lookup and leave name empty.
    if (bind.kind != ApiHostKind::Name) {
        endpoint.address = bind.host;
        endpoint.ipv6 = bind.kind == ApiHostKind::Ipv6;
    } else {
        addrinfo hints{};
        // AF_UNSPEC asks for both families so that the two passes below can choose among them.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = lookup(bind.host.c_str(), nullptr, &hints, &found);
        if (rc != 0 || found == nullptr)
            return fail(fmt::format("unknown host `{}`: {}", bind.host, gai_strerror(rc)));
        // From here on, the list is freed on every return.
        const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
        const addrinfo* chosen = nullptr;
        // The first pass takes the first IPv4 entry. The second pass runs only if there was none,
        // and its loop condition stops it at the first IPv6 entry.
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
            if (a->ai_family == AF_INET) {
                chosen = a;
                break;
            }
        for (const addrinfo* a = found; chosen == nullptr && a != nullptr; a = a->ai_next)
            if (a->ai_family == AF_INET6) chosen = a;
        if (chosen == nullptr)
            return fail(fmt::format("unknown host `{}`: no IPv4 or IPv6 address", bind.host));
        endpoint.address = numeric_address(chosen->ai_addr, chosen->ai_addrlen);
        endpoint.ipv6 = chosen->ai_family == AF_INET6;
        endpoint.name = bind.host;
        if (endpoint.address.empty())
            return fail(fmt::format("unknown host `{}`: no numeric address", bind.host));
    }
    endpoint.loopback = is_loopback_address(endpoint.address);
    return endpoint;
}

Result<ApiEndpoint> api_endpoint(std::string_view bind_text, bool token_set) {
    const ApiBind bind = ZELK_TRY_CONTEXT(parse_api_bind(bind_text), "--api-bind");
    const ApiEndpoint endpoint = ZELK_TRY_CONTEXT(resolve_api_bind(bind), "--api-bind");
    // This overload checks only whether a token is present, not its strength.
    if (!endpoint.loopback && !token_set)
        return fail(fmt::format("--api-bind {} is not a loopback address: set an API token "
                                "(--api-token or ZELK_API_TOKEN) to serve it there",
                                bind_text));
    return endpoint;
}

Result<ApiEndpoint> api_endpoint(std::string_view bind_text,
                                 const std::optional<std::string>& token) {
    ApiEndpoint endpoint = ZELK_TRY(api_endpoint(bind_text, token.has_value()));
    // For a non-loopback endpoint, the call above has already required a token, so token holds a
    // value when it is dereferenced here.
    if (!endpoint.loopback) {
        if (const std::optional<std::string> weak = api_token_strength_error(*token))
            return fail(
                fmt::format("--api-bind {} is not a loopback address: {}", bind_text, *weak));
    }
    return endpoint;
}

} // namespace zelk
