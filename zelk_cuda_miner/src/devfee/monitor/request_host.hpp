#pragma once
// The Host header of a request to an API that asks for no token.
//
// Such an API listens on loopback only, yet a web page from anywhere can still
// reach it through the user's browser by "DNS rebinding": its own host name,
// re-pointed at 127.0.0.1, makes the browser treat the API's answers as the
// page's own. The browser then names that host in the Host header, so an API
// without a token answers only requests whose Host is an address, "localhost",
// or the host name it was bound by.

#include <string_view>

namespace zelk {

// `host_header` with or without its port; an absent header (empty) is taken
// as local, since browsers always send one.
bool is_local_request_host(std::string_view host_header, std::string_view bind_name);

} // namespace zelk
