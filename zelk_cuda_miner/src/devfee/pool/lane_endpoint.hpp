#pragma once
// Where and how one lane talks to its pool: URL, coinbase text, bearer token,
// submit timeout, and whether the URL is the reusable-share pool endpoint.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

struct LaneEndpoint {
    std::string url;
    std::string coinbase;                    // empty when none was given
    std::optional<std::string> bearer_token; // no Authorization header when absent
    std::chrono::milliseconds submit_timeout{0};
    bool reusable_share_endpoint = false;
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

// The pinned developer endpoint (https, path "/zelk-rpc/"), fixed when the
// program is built; also the default --rpc.
std::string_view developer_rpc_url();

} // namespace zelk
