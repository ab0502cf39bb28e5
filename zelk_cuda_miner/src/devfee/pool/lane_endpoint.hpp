#pragma once
// Where and how one lane talks to its pool: URL, coinbase text, bearer token,
// submit timeout, and whether the URL is the reusable-share pool endpoint.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "devfee/pool/https_transport.hpp"

namespace zelk {

struct LaneEndpoint {
    std::string url;
    std::string coinbase;                    // empty when none was given
    std::optional<std::string> bearer_token; // no Authorization header when absent
    std::chrono::milliseconds submit_timeout{0};
    bool reusable_share_endpoint = false;
    TransportSettings transport; // CA file, pin, proxy
};

// True exactly when `url` parses, its scheme is https, its host equals the
// pinned developer endpoint's host (ignoring ASCII case), its path without
// trailing slashes is "/zelk-rpc", and it has neither query nor fragment. The
// port is not examined.
bool is_reusable_share_endpoint(std::string_view url);

// An endpoint with its reusable-share flag computed from the URL.
LaneEndpoint make_lane_endpoint(std::string url, std::string coinbase,
                                std::optional<std::string> bearer_token,
                                std::chrono::milliseconds submit_timeout);

// Why `url` cannot be a proxy: it must parse with a host and use http://,
// https:// or socks5h:// (names resolved by the proxy, so no lookup leaks
// past it). Nothing when it can. The text never quotes the URL, which may
// hold credentials.
std::optional<std::string> proxy_url_error(std::string_view url);

// The pinned developer endpoint (https, path "/zelk-rpc/"), fixed when the
// program is built; also the default --rpc.
std::string_view developer_rpc_url();

} // namespace zelk
