/*
 * Checks the lane endpoints fee_policy yields: the developer endpoint uses the developer RPC URL,
 * an empty coinbase, a bearer token built from the policy's payout with a fixed suffix, the given
 * submit timeout, and is marked a reusable share endpoint.
 */
#include "devfee/coordinator/fee_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zelk {
namespace {

TEST(LaneEndpoint, DeveloperLaneCarriesThePayoutTokenAndNoCoinbase) {
    const FeePolicy policy = fee_policy();
    const LaneEndpoint dev = developer_lane_endpoint(policy, std::chrono::milliseconds(1234));
    EXPECT_EQ(dev.url, developer_rpc_url());
    EXPECT_EQ(dev.coinbase, "");
    ASSERT_TRUE(dev.bearer_token.has_value());
    EXPECT_EQ(*dev.bearer_token, policy.developer_payout + ".brackwyn-devfee");
    EXPECT_EQ(dev.submit_timeout, std::chrono::milliseconds(1234));
    EXPECT_TRUE(dev.reusable_share_endpoint);

    // An endpoint made directly with a URL, coinbase and no token keeps its coinbase and is not
    // reusable.
    const LaneEndpoint op = make_lane_endpoint("https://127.0.0.1:9/rpc", "cb", std::nullopt,
                                               std::chrono::milliseconds(5));
    EXPECT_FALSE(op.reusable_share_endpoint);
    EXPECT_EQ(op.coinbase, "cb");
}

} // namespace
} // namespace zelk
