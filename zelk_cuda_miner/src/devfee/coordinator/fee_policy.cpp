#include "devfee/coordinator/fee_policy.hpp"

#include <array>

namespace zelk {
namespace {

// The payout address, byte i XOR-ed with (0xA5 + 29 i) mod 256, so that it
// never appears as plain text in the binary.
constexpr std::array<std::uint8_t, DEVELOPER_PAYOUT_LENGTH> OBSCURED_PAYOUT = {
    0xdf, 0xb3, 0xee, 0x8f, 0x6e, 0x45, 0x64, 0x44, 0xbe, 0xc2, 0xa5, 0x93, 0x6f, 0x6b, 0x53,
    0x3c, 0x14, 0xf6, 0xc8, 0xa2, 0x9e, 0x30, 0x40, 0x32, 0x38, 0x13, 0xf6, 0x8d, 0xe1, 0x8b,
    0x7d, 0x40, 0x2a, 0x0a, 0x1e, 0xf1, 0x89, 0xb8, 0xcb, 0x78, 0x1b, 0x28, 0x03, 0xfe, 0xd2,
    0xc8, 0xaa, 0xc1, 0x7e, 0x53, 0x28, 0x0d, 0xbc, 0xc3, 0xb6, 0x86, 0x87, 0x7c, 0x06, 0x39,
};

// Read through a volatile so the compiler cannot fold the decoding back into a
// plain string constant.
volatile std::uint8_t g_key_start = 0xA5;
volatile std::uint8_t g_key_step = 29;

} // namespace

FeePolicy fee_policy() {
    FeePolicy policy;
    policy.developer_payout.resize(OBSCURED_PAYOUT.size());
    std::uint8_t key = g_key_start;
    const std::uint8_t step = g_key_step;
    for (std::size_t i = 0; i < OBSCURED_PAYOUT.size(); ++i) {
        policy.developer_payout[i] = static_cast<char>(OBSCURED_PAYOUT[i] ^ key);
        key = static_cast<std::uint8_t>(key + step);
    }
    return policy;
}

LaneEndpoint developer_lane_endpoint(const FeePolicy& policy,
                                     std::chrono::milliseconds submit_timeout) {
    std::string token = policy.developer_payout;
    token += '.';
    token += DEVELOPER_WORKER_NAME;
    return make_lane_endpoint(std::string(developer_rpc_url()), "", std::move(token),
                              submit_timeout);
}

} // namespace zelk
