/*
 * Carries out the operator lane's failover rules. counts_toward_failover sorts failures into those
 * that signal an absent pool and those that do not. PoolFailover tracks since when the active pool
 * has been in trouble, moves on once that lasts the limit, and times probes of the primary while
 * on a backup. Every move goes through move_to, which publishes the new pool to ActivePool, clears
 * the trouble and, when leaving the primary, starts the probe clock.
 */
#include "devfee/pool/failover/failover_rules.hpp"

#include <algorithm>
#include <utility>

namespace zelk {

bool counts_toward_failover(RequestFailure failure) {
    switch (failure) {
    case RequestFailure::Transport:
    case RequestFailure::Timeout:
    case RequestFailure::HttpServerError:
        return true;
    case RequestFailure::HttpOtherStatus:
    case RequestFailure::PoolAnswer:
    case RequestFailure::Authentication:
        return false;
    }
    // Reached only for a value outside the enumerators, which then does not count.
    return false;
}

PoolFailover::PoolFailover(std::size_t pools, FailoverTimes times,
                           std::shared_ptr<ActivePool> active, std::size_t first)
    : pools_(std::max<std::size_t>(pools, 1)), first_(first),
      active_(active ? std::move(active) : std::make_shared<ActivePool>()), times_(times) {
    // A shared cell may still hold another list's pool; it is reset to this list's primary.
    active_->set(first_);
}

PoolMove PoolFailover::move_to(std::size_t to, FailoverReason reason, Clock::time_point now) {
    const PoolMove move{active(), to, reason};
    active_->set(to);
    trouble_since_.reset();
    // The first probe of the primary comes probe_every after leaving it.
    if (move.from == first_) last_probe_ = now;
    return move;
}

std::optional<PoolMove> PoolFailover::on_template(std::size_t pool, Clock::time_point now) {
    if (pool == active()) {
        trouble_since_.reset();
        return std::nullopt;
    }
    if (pool == first_) return move_to(first_, FailoverReason::PrimaryAnswered, now);
    return std::nullopt;
}

std::optional<PoolMove> PoolFailover::on_failure(std::size_t pool, bool counts,
                                                 Clock::time_point due_at, Clock::time_point now) {
    if (pool != active()) return std::nullopt;
    if (!counts) {
        trouble_since_.reset();
        return std::nullopt;
    }
    // A request sent at t = 0 that timed out at t = 10 starts the trouble at 0, so with the 20 s
    // limit a failure at t = 20 or later moves the lane.
    if (!trouble_since_) trouble_since_ = std::min(due_at, now);
    if (pools_ < 2 || now < *trouble_since_ || now - *trouble_since_ < times_.no_work_limit)
        return std::nullopt;
    // The next pool wraps within this list's numbers: with first 3 and 3 pools, active 5 gives 3 +
    // (5 - 3 + 1) % 3 = 3, the primary.
    return move_to(first_ + (active() - first_ + 1) % pools_, FailoverReason::NoWork, now);
}

bool PoolFailover::probe_due(Clock::time_point now) const {
    if (on_primary()) return false;
    // The first test keeps a time before the last probe from giving a negative duration.
    return now >= last_probe_ && now - last_probe_ >= times_.probe_every;
}

std::optional<PoolFailover::Clock::time_point> PoolFailover::next_probe_at() const {
    if (on_primary()) return std::nullopt;
    return last_probe_ + times_.probe_every;
}

} // namespace zelk
