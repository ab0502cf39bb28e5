#pragma once
// The developer-fee policy, fixed when the program is built. Every constant of
// the policy lives here; the --devfee-info print and the fee ledger both read
// them from this file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "devfee/pool/lane_endpoint.hpp"

namespace zelk {

inline constexpr std::string_view PRODUCT_NAME = "Brackwyn ZELK Miner";
inline constexpr std::string_view PRODUCT_SUBTITLE = "GPU Miner for Quillmar (ZELK)";
inline constexpr std::string_view PROGRAM_NAME = "brackwyn-zelk";
inline constexpr std::string_view PROGRAM_VERSION = build_config::version;

inline constexpr std::uint32_t DEVELOPER_FEE_BPS = 500;
inline constexpr std::uint64_t FEE_QUANTUM_NONCES = 4194304; // 2^22
inline constexpr std::uint64_t DEVELOPER_PHASE_QUANTA = 1;
inline constexpr std::uint64_t OPERATOR_PHASE_QUANTA = 19;
inline constexpr std::string_view DEVELOPER_WORKER_NAME = "brackwyn-devfee";
inline constexpr std::size_t DEVELOPER_PAYOUT_LENGTH = 60;

struct FeePolicy {
    std::string developer_payout; // 60 ASCII letters and digits
    std::uint32_t fee_bps = DEVELOPER_FEE_BPS;
};

// The compiled-in policy. The payout address is kept obscured inside the
// program and only decoded here.
FeePolicy fee_policy();

// The developer lane: the pinned endpoint (developer_rpc_url()), no coinbase,
// and the token "<payout address>.brackwyn-devfee".
LaneEndpoint developer_lane_endpoint(const FeePolicy& policy,
                                     std::chrono::milliseconds submit_timeout);

} // namespace zelk
