/*
 * Decides whether an HTTP Host header names this machine. Empty headers, bracketed IPv6 literals,
 * IPv4 literals, localhost and the bind name all pass, ignoring ASCII case.
 */
#include "devfee/monitor/request_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "ascii.hpp"

namespace zelk {

bool is_local_request_host(std::string_view host_header, std::string_view bind_name) {
    if (host_header.empty()) return true;
    std::string host;
    if (host_header.starts_with('[')) {
        const std::size_t close = host_header.find(']');
        if (close == std::string_view::npos) return false;
        in6_addr v6{};
        host = std::string(host_header.substr(1, close - 1));
        // Anything after the closing bracket, such as a port, is not checked.
        return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    }
    // Cuts at the last colon, so "localhost:8080" checks "localhost"; a header without a colon is
    // checked whole.
    host = std::string(host_header.substr(0, host_header.rfind(':')));
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
    return equal_ignoring_ascii_case(host, "localhost") ||
           (!bind_name.empty() && equal_ignoring_ascii_case(host, bind_name));
}

} // namespace zelk
