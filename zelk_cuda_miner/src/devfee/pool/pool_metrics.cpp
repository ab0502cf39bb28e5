/*
 * Turns each pool event into counter updates. Templates mark their pool as answering. Poll errors
 * count by kind and mark the pool up only for "preparing". Submission results become a per-GPU
 * verdict count, a round-trip sample, and then a last-accepted time, a timeout count or a refusal
 * count by kind. Outcomes without a verdict change nothing. Every counter is bumped with
 * saturating_add. Pool moves count only when the pool number changes, and count toward the primary
 * when the destination is pool 0.
 */
#include "devfee/pool/pool_metrics.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "saturating.hpp"

namespace zelk {
namespace {

// Pool numbers below first_pool belong to replaced pools and are ignored. The rest are rebased so
// that index 0 is first_pool: with first_pool 2, pool 4 lands at index 2, and a resize fills any
// new indexes before it with absent entries.
void note_pool_up(LanePoolMetrics& lane, std::size_t pool, bool up) {
    if (pool < lane.first_pool) return;
    pool -= lane.first_pool;
    if (lane.pool_up.size() <= pool) lane.pool_up.resize(pool + 1);
    lane.pool_up[pool] = up;
}

// Accepted and Timeout map straight across. A rejection maps by its kind, with Preparing,
// Unauthorized and Other all counted as Rejected.
std::optional<ShareVerdict> verdict_of(const SubmitOutcome& outcome) {
    using O = SubmitOutcome;
    if (std::holds_alternative<O::Accepted>(outcome.form)) return ShareVerdict::Accepted;
    if (std::holds_alternative<O::Timeout>(outcome.form)) return ShareVerdict::Timeout;
    if (const auto* rejected = std::get_if<O::Rejected>(&outcome.form)) {
        switch (rejected->kind) {
        case PoolErrorKind::Stale:
            return ShareVerdict::Stale;
        case PoolErrorKind::Duplicate:
            return ShareVerdict::Duplicate;
        case PoolErrorKind::Preparing:
        case PoolErrorKind::Unauthorized:
        case PoolErrorKind::Other:
            return ShareVerdict::Rejected;
        }
    }
    return std::nullopt; // expired or cancelled here: never sent
}

} // namespace

// Matches the order of POOL_ERROR_KINDS; a value outside the enum falls into the last slot, the
// one Other uses.
std::size_t pool_error_kind_index(PoolErrorKind kind) {
    switch (kind) {
    case PoolErrorKind::Preparing:
        return 0;
    case PoolErrorKind::Stale:
        return 1;
    case PoolErrorKind::Duplicate:
        return 2;
    case PoolErrorKind::Unauthorized:
        return 3;
    case PoolErrorKind::Other:
        return 4;
    }
    return 4;
}

// A value outside the enum is named "rejected".
std::string_view share_verdict_name(ShareVerdict verdict) {
    switch (verdict) {
    case ShareVerdict::Accepted:
        return "accepted";
    case ShareVerdict::Stale:
        return "stale";
    case ShareVerdict::Rejected:
        return "rejected";
    case ShareVerdict::Duplicate:
        return "duplicate";
    case ShareVerdict::Timeout:
        return "timeout";
    }
    return "rejected";
}

// Negative durations count as zero. lower_bound finds the first bound not below the value, so a
// value equal to a bound goes in that bound's bucket. For example, 0.01 s lands in bucket 1 and
// 0.3 s in bucket 6 (bound 0.5), while anything above 10 s gets index 11, the extra last bucket.
void LatencyHistogram::observe(std::chrono::nanoseconds rtt) {
    const double seconds = std::max(0.0, std::chrono::duration<double>(rtt).count());
    const auto bound =
        std::lower_bound(SUBMIT_RTT_BUCKETS.begin(), SUBMIT_RTT_BUCKETS.end(), seconds);
    saturating_add(buckets[static_cast<std::size_t>(bound - SUBMIT_RTT_BUCKETS.begin())]);
    sum_seconds += seconds;
    saturating_add(count);
}

void PoolMetrics::observe(const PoolEvent& event, std::chrono::system_clock::time_point wall) {
    LanePoolMetrics& lane = lanes[lane_index(event.lane())];
    std::visit(
        [&](const auto& form) {
            using Form = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<Form, PoolEvent::Template>) {
                note_pool_up(lane, form.pool, true);
            } else if constexpr (std::is_same_v<Form, PoolEvent::PollError>) {
                saturating_add(lane.template_errors[pool_error_kind_index(form.kind)]);
                // Only a "preparing" answer marks the pool up, since that is still an answer;
                // every other kind marks it down.
                note_pool_up(lane, form.pool, form.kind == PoolErrorKind::Preparing);
            } else {
                const auto verdict = verdict_of(form.outcome);
                // Without a verdict nothing is counted, not even the round trip.
                if (!verdict) return;
                // map::operator[] creates the GPU's zero-filled row on its first share.
                saturating_add(gpu_shares[form.gpu][static_cast<std::size_t>(*verdict)]);
                lane.submit_rtt.observe(form.rtt);
                using O = SubmitOutcome;
                // An accepted share records the wall time rather than a counter; only rejections
                // reach the last branch and count by kind.
                if (*verdict == ShareVerdict::Accepted)
                    lane.last_accepted = wall;
                else if (*verdict == ShareVerdict::Timeout)
                    saturating_add(lane.submit_timeouts);
                else if (const auto* rejected = std::get_if<O::Rejected>(&form.outcome.form))
                    saturating_add(lane.submit_errors[pool_error_kind_index(rejected->kind)]);
            }
        },
        event.form);
}

// Staying on the same pool is not a move. A move to pool 0 counts toward the primary and any other
// destination counts as a backup move, so 2 to 1 is a move to a backup.
void PoolMetrics::note_pool_move(Lane lane, std::size_t from, std::size_t to) {
    if (from == to) return;
    LanePoolMetrics& l = lanes[lane_index(lane)];
    saturating_add(to == 0 ? l.moves_to_primary : l.moves_to_backup);
}

} // namespace zelk
