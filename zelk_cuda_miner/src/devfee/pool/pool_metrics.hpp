#pragma once
// Counts of what the pool threads report, kept for the monitoring API: pool
// errors by operation and kind, share verdicts per GPU, the round trip of
// submissions, when a lane's pool last accepted a share, which pools answer,
// and moves between the operator lane's pools. The pool event handling feeds
// it (pool_events); the run copies it into its snapshots. Scheduler thread only.
//
// Every label set is bounded: lanes, the configured pools, the error kinds,
// the verdicts and the selected GPUs.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "devfee/pool/pool_error.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/support/lane.hpp"

namespace zelk {

// Every PoolErrorKind, in the order of its counters.
inline constexpr PoolErrorKind POOL_ERROR_KINDS[] = {
    PoolErrorKind::Preparing, PoolErrorKind::Stale, PoolErrorKind::Duplicate,
    PoolErrorKind::Unauthorized, PoolErrorKind::Other};
inline constexpr std::size_t POOL_ERROR_KIND_COUNT = std::size(POOL_ERROR_KINDS);
std::size_t pool_error_kind_index(PoolErrorKind kind);

// A pool's answer to one submission, as the share counters name it.
enum class ShareVerdict : std::uint8_t { Accepted, Stale, Rejected, Duplicate, Timeout };
inline constexpr std::size_t SHARE_VERDICT_COUNT = 5;
// "accepted", "stale", "rejected", "duplicate", "timeout".
std::string_view share_verdict_name(ShareVerdict verdict);

// The upper bounds, in seconds, of the submission round-trip histogram's buckets.
inline constexpr std::array<double, 11> SUBMIT_RTT_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1.0,  2.5,   5.0,  10.0};

struct LatencyHistogram {
    // Observations per bucket (not cumulative); the last one is above every bound.
    std::array<std::uint64_t, SUBMIT_RTT_BUCKETS.size() + 1> buckets{};
    double sum_seconds = 0.0;
    std::uint64_t count = 0;

    void observe(std::chrono::nanoseconds rtt);
};

struct LanePoolMetrics {
    std::array<std::uint64_t, POOL_ERROR_KIND_COUNT> template_errors{}; // by pool_error_kind_index
    std::array<std::uint64_t, POOL_ERROR_KIND_COUNT> submit_errors{};   // refused submissions
    std::uint64_t submit_timeouts = 0;
    LatencyHistogram submit_rtt; // submissions the pool answered or that timed out
    std::optional<std::chrono::system_clock::time_point> last_accepted;
    // Per pool of the lane (0: its first): whether its last template request
    // was answered with a template or "preparing"; absent until one is answered or fails.
    std::vector<std::optional<bool>> pool_up;
    // The number of the lane's first pool (after a configuration reload
    // replaced its pools, the new primary's): pool_up starts there, and the
    // replaced pools' answers are not counted in it.
    std::size_t first_pool = 0;
    std::uint64_t moves_to_backup = 0;  // moves to a backup pool
    std::uint64_t moves_to_primary = 0; // moves back to the first pool
};

struct PoolMetrics {
    std::array<LanePoolMetrics, LANE_COUNT> lanes; // by lane_index
    // Share verdicts by the CUDA ordinal of the GPU that found the share.
    std::map<std::uint32_t, std::array<std::uint64_t, SHARE_VERDICT_COUNT>> gpu_shares;

    // Counts one event; `wall` is the time of day it is handled at.
    void observe(const PoolEvent& event, std::chrono::system_clock::time_point wall);
    // The lane moved from pool `from` to pool `to`.
    void note_pool_move(Lane lane, std::size_t from, std::size_t to);
};

} // namespace zelk
