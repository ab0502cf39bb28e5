#include "devfee/pool/lane_pool_state.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace zelk {
namespace {

using namespace std::chrono_literals;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view text) {
    for (const char c : text)
        if (!is_ascii_digit(c)) return false;
    return true;
}

// `t + d` when it lies within the monotonic clock's range. The clock counts
// signed 64-bit ticks, so the sum is formed in 128 bits and compared.
std::optional<PoolClock::time_point> checked_add(PoolClock::time_point t, PoolClock::duration d) {
    using Rep = PoolClock::duration::rep;
    const __int128 sum = static_cast<__int128>(t.time_since_epoch().count()) + d.count();
    if (sum > std::numeric_limits<Rep>::max() || sum < std::numeric_limits<Rep>::min())
        return std::nullopt;
    return PoolClock::time_point(PoolClock::duration(static_cast<Rep>(sum)));
}

constexpr auto TICKS_PER_SECOND = PoolClock::duration(std::chrono::seconds(1)).count();
constexpr std::uint64_t MAX_CLOCK_SECONDS = static_cast<std::uint64_t>(
    std::numeric_limits<PoolClock::duration::rep>::max() / TICKS_PER_SECOND);

// `seconds` as a clock duration, or nothing when it does not fit.
std::optional<PoolClock::duration> clock_seconds(std::uint64_t seconds) {
    if (seconds > MAX_CLOCK_SECONDS) return std::nullopt;
    return PoolClock::duration(static_cast<PoolClock::duration::rep>(seconds) * TICKS_PER_SECOND);
}

// `arrival + seconds` within the clock's range, else `arrival`.
PoolClock::time_point add_or_arrival(PoolClock::time_point arrival,
                                     std::optional<PoolClock::duration> span) {
    if (!span) return arrival;
    return checked_add(arrival, *span).value_or(arrival);
}

bool same_work(const PoolTemplate& t, const PoolEvent::Template& event) {
    return t.pow_fields == event.pool_template.pow_fields &&
           t.difficulty_target == event.pool_template.difficulty_target;
}

} // namespace

std::string_view job_kind_name(JobKind kind) {
    return kind == JobKind::ReusableShareJob ? "ReusableShareJob" : "SingleUseCapability";
}

bool is_reusable_share_template_id(std::string_view id) {
    if (!id.starts_with("ap")) return false;
    id.remove_prefix(2);
    const auto dash = id.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view first = id.substr(0, dash);
    const std::string_view second = id.substr(dash + 1);
    return !first.empty() && !second.empty() && all_digits(first) && all_digits(second);
}

JobKind job_kind(const LanePoolState& lane, const PoolTemplate& pool_template) {
    const bool reusable = lane.reusable_endpoint &&
                          pool_template.target_relation == TargetRelation::WorkTargetEasier &&
                          is_reusable_share_template_id(pool_template.template_id);
    return reusable ? JobKind::ReusableShareJob : JobKind::SingleUseCapability;
}

PoolClock::time_point job_expiry(const LanePoolState& lane, const PoolTemplate& pool_template,
                                 PoolClock::time_point arrival) {
    PoolClock::time_point base = arrival;
    if (pool_template.expires_in_seconds != 0) {
        // An overflowing arrival + E gives the arrival itself, no margin taken off.
        if (const auto span = clock_seconds(pool_template.expires_in_seconds))
            if (const auto end = checked_add(arrival, *span))
                base = checked_add(*end, -std::chrono::duration_cast<PoolClock::duration>(250ms))
                           .value_or(arrival);
    }
    if (job_kind(lane, pool_template) != JobKind::ReusableShareJob) return base;
    const auto age = lane.max_job_age.count() < 0
                         ? std::optional<PoolClock::duration>(PoolClock::duration::zero())
                         : clock_seconds(static_cast<std::uint64_t>(lane.max_job_age.count()));
    return std::min(base, add_or_arrival(arrival, age));
}

LanePoolState make_lane_pool_state(bool reusable_endpoint, std::uint64_t in_flight_limit,
                                   std::uint64_t max_job_age_seconds,
                                   std::uint64_t long_poll_wait_ms,
                                   std::shared_ptr<std::atomic<std::uint64_t>> shared_generation) {
    LanePoolState lane;
    lane.reusable_endpoint = reusable_endpoint;
    lane.in_flight_limit = in_flight_limit;
    // Any age beyond the clock's range overflows every sum with it, so the
    // first value past that range stands for all of them.
    lane.max_job_age = std::chrono::seconds(
        static_cast<std::int64_t>(std::min(max_job_age_seconds, MAX_CLOCK_SECONDS + 1)));
    lane.long_poll_wait_ms = long_poll_wait_ms;
    if (shared_generation) lane.shared_generation = std::move(shared_generation);
    lane.shared_generation->store(0);
    return lane;
}

Result<JobInstallation> install_job(LanePoolState& lane, const PoolEvent::Template& event) {
    lane.request_pending = false;
    JobInstallation done;
    done.previous_status = lane.status;
    const PoolTemplate& incoming = event.pool_template;

    if (lane.job && same_work(lane.active_template, event)) {
        lane.status = LANE_STATUS_WORKING;
        lane.last_issue.at.reset();
        PoolClock::time_point expiry = job_expiry(lane, incoming, event.received_at);
        // Only a long-poll answer can extend a job.
        if (!event.long_poll) expiry = std::min(expiry, lane.expiry);
        lane.expiry = expiry;
        lane.refresh_at = add_or_arrival(event.received_at, std::chrono::seconds(1));
        lane.active_template = incoming;
        lane.job = incoming.template_id;
        done.refresh = true;
        done.generation = lane.job_generation;
        return done;
    }

    done.work_changed = !lane.last_work_seen ||
                        lane.last_work_seen->pow_fields != incoming.pow_fields ||
                        lane.last_work_seen->difficulty_target != incoming.difficulty_target;
    lane.status = LANE_STATUS_WORKING;
    lane.last_issue.at.reset();
    if (lane.generation_counter == std::numeric_limits<std::uint64_t>::max())
        return fail("CUDA job generation counter exhausted");
    ++lane.generation_counter;

    lane.last_work_seen = SeenWork{incoming.pow_fields, incoming.difficulty_target};
    lane.expiry = job_expiry(lane, incoming, event.received_at);
    lane.refresh_at = add_or_arrival(event.received_at, std::chrono::seconds(1));
    lane.active_template = incoming;
    lane.job = incoming.template_id;
    lane.job_generation = lane.generation_counter;
    lane.shared_generation->store(lane.job_generation);
    done.generation = lane.job_generation;
    return done;
}

void retire_job(LanePoolState& lane) {
    lane.job.reset();
    lane.shared_generation->store(0);
}

} // namespace zelk
