/*
 * Keeps one lane's job state: installing pool templates as jobs, judging whether a template can be
 * mined, computing expiries on the monotonic clock without overflow, and tracking submissions,
 * consumed template ids and share counters. install_job calls install_template, which either
 * refreshes the active job or starts a new one with the next generation, and then sets or clears
 * the request back-off. Job kind and expiry depend on the lane's endpoint flag and max job age, so
 * they are free functions that read the lane. The generation cell is shared with submission
 * workers: new jobs publish their generation there and retire_job writes 0.
 */
#include "devfee/pool/lane_pool_state.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "saturating.hpp"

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
    // The tick counts are widened to 128 bits before adding, so even the sum of two extreme 64-bit
    // values is exact and can be compared against the Rep limits.
    const __int128 sum = static_cast<__int128>(t.time_since_epoch().count()) + d.count();
    if (sum > std::numeric_limits<Rep>::max() || sum < std::numeric_limits<Rep>::min())
        return std::nullopt;
    return PoolClock::time_point(PoolClock::duration(static_cast<Rep>(sum)));
}

constexpr auto TICKS_PER_SECOND = PoolClock::duration(std::chrono::seconds(1)).count();
// The largest whole number of seconds whose tick count fits the signed representation;
// clock_seconds uses it to refuse larger values before multiplying.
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
    // "ap12-3" passes. "ap-3" fails with an empty first part, and "ap12-3-4" fails because the
    // second part "3-4" holds a dash.
    return !first.empty() && !second.empty() && all_digits(first) && all_digits(second);
}

LaneStatus lane_status_for(PoolErrorKind kind) {
    switch (kind) {
    case PoolErrorKind::Preparing:
        return LaneStatus::Preparing;
    case PoolErrorKind::Stale:
        return LaneStatus::Stale;
    case PoolErrorKind::Duplicate:
        return LaneStatus::Duplicate;
    case PoolErrorKind::Unauthorized:
        return LaneStatus::Unauthorized;
    case PoolErrorKind::Other:
        break;
    }
    return LaneStatus::Other;
}

JobKind job_kind(const LanePoolState& lane, const PoolTemplate& pool_template) {
    const bool reusable = lane.reusable_endpoint() &&
                          pool_template.target_relation == TargetRelation::WorkTargetEasier &&
                          is_reusable_share_template_id(pool_template.template_id);
    return reusable ? JobKind::ReusableShareJob : JobKind::SingleUseCapability;
}

bool has_reusable_job(const LanePoolState& lane) {
    return lane.job() && job_kind(lane, lane.active_template()) == JobKind::ReusableShareJob;
}

PoolClock::time_point job_expiry(const LanePoolState& lane, const PoolTemplate& pool_template,
                                 PoolClock::time_point arrival) {
    PoolClock::time_point base = arrival;
    // Example: expires_in_seconds 30 at arrival T gives T + 29.75 s. If T + 30 s or the 250 ms
    // subtraction leaves the clock's range, base stays T.
    if (pool_template.expires_in_seconds != 0) {
        // An overflowing arrival + E gives the arrival itself, no margin taken off.
        if (const auto span = clock_seconds(pool_template.expires_in_seconds))
            if (const auto end = checked_add(arrival, *span))
                base = checked_add(*end, -std::chrono::duration_cast<PoolClock::duration>(250ms))
                           .value_or(arrival);
    }
    if (job_kind(lane, pool_template) != JobKind::ReusableShareJob) return base;
    // A negative max age counts as zero, which caps a reusable job at its arrival. Otherwise, with
    // a 10 s age, the T + 29.75 s above becomes min(T + 29.75 s, T + 10 s) = T + 10 s.
    const auto age = lane.max_job_age().count() < 0
                         ? std::optional<PoolClock::duration>(PoolClock::duration::zero())
                         : clock_seconds(static_cast<std::uint64_t>(lane.max_job_age().count()));
    return std::min(base, add_or_arrival(arrival, age));
}

LanePoolState::LanePoolState(bool reusable_endpoint, std::uint64_t in_flight_limit,
                             std::uint64_t max_job_age_seconds, std::uint64_t long_poll_wait_ms,
                             std::shared_ptr<std::atomic<std::uint64_t>> job_generation) {
    f_.reusable_endpoint = reusable_endpoint;
    f_.in_flight_limit = in_flight_limit;
    // Any age beyond the clock's range overflows every sum with it, so the
    // first value past that range stands for all of them.
    f_.max_job_age = std::chrono::seconds(
        static_cast<std::int64_t>(std::min(max_job_age_seconds, MAX_CLOCK_SECONDS + 1)));
    f_.long_poll_wait_ms = long_poll_wait_ms;
    if (job_generation) f_.job_generation = std::move(job_generation);
    // Reset even when the caller passes an existing cell, so workers reading it see "no job" until
    // the first template is installed.
    f_.job_generation->store(0);
}

bool LanePoolState::is_consumed_template(std::string_view template_id) const {
    return std::find(f_.consumed_templates.begin(), f_.consumed_templates.end(), template_id) !=
           f_.consumed_templates.end();
}

Result<JobInstallation> LanePoolState::install_job(const PoolEvent::Template& event) {
    JobInstallation done = ZELK_TRY(install_template(event));
    const PoolTemplate& t = event.pool_template;
    const auto now = event.received_at;
    // A long-poll is meant to be held until the work changes; one answered in
    // less than half its wait with the same work has not been held.
    const bool answered_at_once =
        event.long_poll && done.refresh && event.rtt < std::chrono::milliseconds(event.wait_ms) / 2;
    done.unusable = (job_kind(*this, t) == JobKind::SingleUseCapability &&
                     is_consumed_template(t.template_id)) ||
                    f_.expiry <= now || f_.expiry - now < MIN_JOB_TIME_LEFT ||
                    f_.retired_job == t.template_id || answered_at_once;
    if (done.unusable) {
        const auto backoff = std::min<std::chrono::milliseconds>(
            FIRST_UNUSABLE_BACKOFF * (1u << std::min<std::uint32_t>(f_.unusable_in_a_row, 5)),
            MAX_UNUSABLE_BACKOFF);
        ++f_.unusable_in_a_row;
        f_.request_not_before = now + backoff;
    } else {
        f_.unusable_in_a_row = 0;
        f_.request_not_before.reset();
    }
    return done;
}

Result<JobInstallation> LanePoolState::install_template(const PoolEvent::Template& event) {
    f_.request_pending = false;
    JobInstallation done;
    done.previous_status = f_.status;
    const PoolTemplate& incoming = event.pool_template;

    // A refresh leaves generation_counter, job_since and last_work_seen unchanged, so queued
    // shares of the job stay valid.
    if (f_.job && same_work(f_.active_template, event)) {
        f_.status = LaneStatus::Working;
        f_.last_issue.at.reset();
        PoolClock::time_point expiry = job_expiry(*this, incoming, event.received_at);
        // Only a long-poll answer can extend a job.
        if (!event.long_poll) expiry = std::min(expiry, f_.expiry);
        f_.expiry = expiry;
        f_.refresh_at = add_or_arrival(event.received_at, std::chrono::seconds(1));
        f_.active_template = incoming;
        f_.job = incoming.template_id;
        done.refresh = true;
        done.generation = job_generation();
        return done;
    }

    // Compared with last_work_seen, which survives retire_job. Re-installing the work of a retired
    // job therefore gets a new generation but work_changed false.
    done.work_changed = !f_.last_work_seen ||
                        f_.last_work_seen->pow_fields != incoming.pow_fields ||
                        f_.last_work_seen->difficulty_target != incoming.difficulty_target;
    f_.status = LaneStatus::Working;
    f_.last_issue.at.reset();
    // Checked before the increment, so the generation published below is never wrapped back to 0,
    // the value workers take as "no job".
    if (f_.generation_counter == std::numeric_limits<std::uint64_t>::max())
        return fail("CUDA job generation counter exhausted");
    ++f_.generation_counter;

    f_.last_work_seen = SeenWork{incoming.pow_fields, incoming.difficulty_target};
    f_.expiry = job_expiry(*this, incoming, event.received_at);
    f_.refresh_at = add_or_arrival(event.received_at, std::chrono::seconds(1));
    f_.active_template = incoming;
    f_.job = incoming.template_id;
    f_.job_since = event.received_at;
    f_.job_generation->store(f_.generation_counter);
    done.generation = f_.generation_counter;
    return done;
}

void LanePoolState::retire_refused_job() {
    // Copied before retire_job resets job, so install_job can recognise the same id later.
    f_.retired_job = f_.job;
    retire_job();
}

void LanePoolState::retire_job() {
    f_.job.reset();
    f_.job_generation->store(0);
}

void LanePoolState::switch_pool(bool reusable_endpoint, std::uint64_t long_poll_wait_ms) {
    retire_job();
    f_.reusable_endpoint = reusable_endpoint;
    f_.long_poll_wait_ms = long_poll_wait_ms;
    f_.request_pending = false;
    f_.status = LaneStatus::Working;
    f_.last_issue = LaneIssue{};
    f_.consumed_templates.clear();
    // The back-off after unusable templates was about the old pool's.
    f_.retired_job.reset();
    f_.unusable_in_a_row = 0;
    f_.request_not_before.reset();
}

void LanePoolState::note_share_queued(const std::string& template_id, bool reusable_job,
                                      std::size_t worker, std::size_t workers) {
    // Round-robin: worker 3 of 4 moves the cursor to 0, and with no workers it stays 0.
    f_.submit_cursor = workers == 0 ? 0 : (worker + 1) % workers;
    saturating_add(f_.in_flight);
    // Reusable jobs take many shares per template, so only single-use ids are remembered as
    // consumed.
    if (!reusable_job) remember_consumed_template(template_id);
}

Result<void> LanePoolState::note_share_answered() {
    if (f_.in_flight == 0) return fail("submission result arrived without a pending submission");
    --f_.in_flight;
    return {};
}

std::uint64_t LanePoolState::count(ShareCount which, std::uint64_t amount) {
    LaneShareCounters& c = f_.counters;
    std::uint64_t* counter = nullptr;
    switch (which) {
    case ShareCount::Accepted:
        counter = &c.accepted;
        break;
    case ShareCount::Duplicate:
        counter = &c.duplicate;
        break;
    case ShareCount::Stale:
        counter = &c.stale;
        break;
    case ShareCount::Rejected:
        counter = &c.rejected;
        break;
    case ShareCount::Timeout:
        counter = &c.timeout;
        break;
    case ShareCount::Expired:
        counter = &c.expired;
        break;
    case ShareCount::Cancelled:
        counter = &c.cancelled;
        break;
    case ShareCount::LimitSuppressed:
        counter = &c.limit_suppressed;
        break;
    case ShareCount::QueueDropped:
        counter = &c.queue_dropped;
        break;
    case ShareCount::SingleUseSuppressed:
        counter = &c.single_use_suppressed;
        break;
    case ShareCount::ReusableShareSuppressed:
        counter = &c.reusable_share_suppressed;
        break;
    }
    // Each enumerator maps to one counter, so counter is set for every ShareCount value before it
    // is used here.
    saturating_add(*counter, amount);
    return *counter;
}

void LanePoolState::note_poll_failure(PoolErrorKind kind, Clock::time_point now,
                                      bool notice_written) {
    f_.status = lane_status_for(kind);
    f_.last_failure = LaneIssue{kind, now};
    // last_failure records every failure, while last_issue moves only when a notice was written,
    // which restarts the repeat window.
    if (notice_written) f_.last_issue = LaneIssue{kind, now};
}

void LanePoolState::remember_consumed_template(const std::string& template_id) {
    // A repeated id is not added twice, so it does not take an extra slot or push out an older id.
    if (is_consumed_template(template_id)) return;
    f_.consumed_templates.push_back(template_id);
    // Oldest ids leave first; the 257th distinct id pushes out the first one.
    while (f_.consumed_templates.size() > CONSUMED_TEMPLATES_REMEMBERED)
        f_.consumed_templates.pop_front();
}

} // namespace zelk
