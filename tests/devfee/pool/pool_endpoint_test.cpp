/*
 * Checks which share endpoint URLs count as the pinned developer endpoint: the https scheme in any
 * case, and the pinned host in any case with any port. The path must be /zelk-rpc followed by
 * nothing but slashes, with no query or fragment. The host is read from the build's URL, so the
 * table follows whatever the build pins.
 */
#include "devfee/pool/lane_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

// The pinned endpoint's host, taken from the build (https://<host>[:port]/zelk-rpc/).
std::string pinned_host() {
    std::string url(developer_rpc_url());
    url = url.substr(std::string("https://").size());
    url = url.substr(0, url.find('/'));
    return url.substr(0, url.find(':'));
}

// ASCII-only uppercasing, enough to show that the host is compared without regard to case.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

TEST(ReusableShareEndpoint, FollowsTheFourRules) {
    const std::string host = pinned_host();
    struct Case {
        std::string url;
        bool reusable;
    };
    const Case cases[] = {
        {std::string(developer_rpc_url()), true},
        {"https://" + host + "/zelk-rpc", true},
        {"https://" + upper(host) + "/zelk-rpc//", true},
        {"HTTPS://" + host + "/zelk-rpc/", true},
        {"https://" + host + ":8443/zelk-rpc/", true}, // the port is not examined
        {"http://" + host + "/zelk-rpc/", false},
        {"https://other." + host + "/zelk-rpc/", false},
        {"https://127.0.0.1/zelk-rpc/", false},
        {"https://" + host + "/zelk-rpc/more", false},
        {"https://" + host + "/zelk-rpcx", false},
        {"https://" + host + "/", false},
        {"https://" + host, false},
        {"https://" + host + "/zelk-rpc/?a=1", false},
        {"https://" + host + "/zelk-rpc/#frag", false},
        {host + "/zelk-rpc/", false}, // no scheme: does not parse
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_reusable_share_endpoint(c.url), c.reusable) << c.url;
}

} // namespace
} // namespace zelk
