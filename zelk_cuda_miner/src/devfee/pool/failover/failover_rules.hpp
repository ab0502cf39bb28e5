#pragma once
// When the operator lane moves between its pools: the primary (`--rpc`, pool
// 0) and the backups (`--rpc-backup`, pools 1..n in the order given). The
// lane moves on to the next pool once its active pool has given no usable
// template for `no_work_limit` because of transport failures, timeouts or
// HTTP 5xx answers; while on a backup it asks the primary for a template every
// `probe_every` and moves back as soon as the primary answers.
//
// Rules only: the times are inputs, nothing here reads a clock, sends a
// request or writes a line. The one thing they write beyond themselves is the
// lane's active pool (ActivePool), which they own and publish on every move
// for the pollers' retry gate. The operator failover (operator_failover.hpp)
// feeds them what the pollers report, carries out the moves they return and
// asks them when a probe of the primary is due. The developer lane has no
// failover.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "devfee/pool/failover/active_pool.hpp"
#include "devfee/pool/request_failure.hpp"

namespace zelk {

inline constexpr std::chrono::seconds FAILOVER_NO_WORK_LIMIT{20};
inline constexpr std::chrono::seconds FAILOVER_PROBE_EVERY{60};

struct FailoverTimes {
    std::chrono::steady_clock::duration no_work_limit = FAILOVER_NO_WORK_LIMIT;
    std::chrono::steady_clock::duration probe_every = FAILOVER_PROBE_EVERY;
};

enum class FailoverReason : std::uint8_t {
    NoWork,          // the pool moved from gave no usable template for the limit
    PrimaryAnswered, // the primary answered a probe
};

struct PoolMove {
    std::size_t from = 0;
    std::size_t to = 0;
    FailoverReason reason = FailoverReason::NoWork;

    friend bool operator==(const PoolMove&, const PoolMove&) = default;
};

// Whether a failed template request counts toward a move: a transport failure,
// a timeout or an HTTP 5xx status. Any other answer from the pool (another
// status, an RPC error, a template it is still preparing, a body that does not
// decode) shows the pool is there and does not count.
bool counts_toward_failover(RequestFailure failure);

class PoolFailover {
public:
    using Clock = std::chrono::steady_clock;

    // One pool: never moves, never probes.
    PoolFailover() = default;
    // `pools` operator pools (at least 1), starting on the primary. `active` is
    // the run's cell for the active pool, which the pollers read (a new one
    // when null); it is set to the primary here. The pools are numbered from
    // `first` on (the primary's number): a pool list that replaces another
    // (a configuration reload) takes numbers after the old list's, so that
    // what the old pools still report is never mistaken for a new pool's.
    explicit PoolFailover(std::size_t pools, FailoverTimes times = {},
                          std::shared_ptr<ActivePool> active = nullptr, std::size_t first = 0);

    std::size_t pools() const { return pools_; }
    // The primary's number; the backups follow it.
    std::size_t first() const { return first_; }
    const FailoverTimes& times() const { return times_; }
    std::size_t active() const { return active_ ? active_->get() : first_; }
    bool on_primary() const { return active() == first_; }
    // Since when the active pool has given no usable template (its first
    // counted failure since its last template), if it is in trouble.
    std::optional<Clock::time_point> trouble_since() const { return trouble_since_; }

    // Whether a template from `pool` may become the lane's job: one from the
    // active pool, or the primary's answer to a probe (which moves back first).
    bool takes_template_from(std::size_t pool) const { return pool == active() || pool == first_; }

    // A template from `pool` arrived. From the active pool it ends any
    // trouble; from the primary while on a backup it is the primary
    // answering: the move back is returned (and already made here).
    std::optional<PoolMove> on_template(std::size_t pool, Clock::time_point now);

    // A template request to `pool` failed at `now`; the pool owed its answer
    // from `due_at` (when the request was sent, or for a long-poll when the
    // hold it was allowed ended); `counts` from counts_toward_failover. Only
    // failures of the active pool matter: a counted one starts the trouble
    // (at the earlier of `due_at` and `now`, so a request that hung until its
    // timeout counts from when an answer was due), any other answer ends it.
    // With more than one pool, once the trouble has lasted no_work_limit the
    // move to the next pool (after the last: the primary) is returned and
    // made here.
    std::optional<PoolMove> on_failure(std::size_t pool, bool counts, Clock::time_point due_at,
                                       Clock::time_point now);

    // Whether to ask the primary for a template now: only while on a backup,
    // probe_every after the move away from it or after the last probe.
    bool probe_due(Clock::time_point now) const;
    // When the next probe falls due: none while on the primary.
    std::optional<Clock::time_point> next_probe_at() const;
    // A probe was handed to the primary's poller at `now`.
    void note_probe_sent(Clock::time_point now) { last_probe_ = now; }

private:
    PoolMove move_to(std::size_t to, FailoverReason reason, Clock::time_point now);

    std::size_t pools_ = 1;
    std::size_t first_ = 0;
    // The only copy of the active pool, written here alone (null: the default
    // rules of a lane with one pool, always on pool 0).
    std::shared_ptr<ActivePool> active_;
    FailoverTimes times_;
    std::optional<Clock::time_point> trouble_since_;
    Clock::time_point last_probe_{}; // or the move away from the primary
};

} // namespace zelk
