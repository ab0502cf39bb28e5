#pragma once
// The operator lane's failover between its pools, in one place with its rules
// (failover_rules.hpp) and the pollers' retry gate (active_pool.hpp):
//   - set-up: the lane's pools and their rules (make_operator_pools);
//   - the move: what a template or a failed request of one of the pools does
//     to the lane, with the POOL line of a move (admit_operator_template,
//     is_active_pool_failure, note_operator_poll_failure), called by the pool
//     event handling on the scheduler thread;
//   - the probe schedule: when the scheduler asks the primary again while on a
//     backup (take_due_probe, next_probe_at).
// With fewer than two pools nothing here is used and nothing ever moves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_log.hpp"
#include "devfee/pool/failover/active_pool.hpp"
#include "devfee/pool/failover/failover_rules.hpp"
#include "devfee/pool/lane_endpoint.hpp"
#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/pool/pool_event.hpp"

namespace zelk {

// One of the operator lane's pools, as a move to it needs it.
struct OperatorPool {
    std::string host; // host[:port], how lines name the pool (never a token or query)
    bool reusable_endpoint = false;
    std::uint64_t long_poll_wait_ms = 0;
};

// The operator lane's pools and the rules that move it between them. A pool
// is known by its number (its pollers' events carry it, the active pool cell
// holds it): the primary's is `first()`, 0 at set-up and after every
// configuration reload that replaced the list the number after the old list's.
struct OperatorPools {
    std::vector<OperatorPool> pools; // the primary first, then the backups in order
    PoolFailover failover;           // holds the active pool (its only copy)
    // Shares of job generations up to this one went to pools a reload
    // replaced: such a pool refusing one (a token rotated away) is no longer
    // the lane's fault to end the run for.
    std::uint64_t replaced_generations = 0;

    bool several() const { return pools.size() > 1; }
    // Whether the event handling goes through the failover: with backups, and
    // with any list a reload installed (a pool it replaced may still answer).
    bool managed() const { return !pools.empty(); }
    std::size_t first() const { return failover.first(); }
    std::size_t active() const { return failover.active(); }
    // Whether `pool` is one of these pools (not one a reload replaced).
    bool holds(std::size_t pool) const { return pool >= first() && pool - first() < pools.size(); }
};

// The pools as run set-up makes them: `primary`, then `backups` in order, each
// named in lines by `name(url)` and long-polling with `long_poll_wait_ms` when
// its URL is the reusable-share endpoint (else not at all); the rules take
// `times` and publish the active pool in `active`. Without backups: no pools.
OperatorPools make_operator_pools(const LaneEndpoint& primary,
                                  std::span<const LaneEndpoint> backups,
                                  const std::function<std::string(std::string_view)>& name,
                                  std::uint64_t long_poll_wait_ms, FailoverTimes times,
                                  std::shared_ptr<ActivePool> active);

// The pools that replace the lane's pools on a configuration reload
// (`endpoints`: the primary first, at least one), numbered from `first`, the
// number after the last one the replaced pools had: always managed, even a
// single pool. The active pool becomes the new primary.
OperatorPools replacement_operator_pools(std::size_t first, std::span<const LaneEndpoint> endpoints,
                                         const std::function<std::string(std::string_view)>& name,
                                         std::uint64_t long_poll_wait_ms, FailoverTimes times,
                                         std::shared_ptr<ActivePool> active);

// How lines name operator pool `pool` ("a replaced pool" for one a reload
// replaced).
std::string_view pool_host(const OperatorPools& pools, std::size_t pool);

// A template of operator pool `pool` arrived at `now` (several pools): whether
// it may become the lane's job. A template of a pool that is neither the active
// one nor the primary is a stale answer of a pool the lane has left: dropped,
// with a DEBUG line. The primary's template while on a backup moves the lane
// back first ("POOL" line "back on <host> · primary answered"), which retires
// the lane's job.
bool admit_operator_template(OperatorPools& pools, std::size_t pool, LanePoolState& lane,
                             const Console& console, PoolClock::time_point now);

// Whether a failed template request (several pools) is the lane's to handle:
// a refused token of any pool is; another failure of a pool other than the
// active one (a pool left behind, a failed probe of the primary) only gives a
// DEBUG line.
bool is_active_pool_failure(const OperatorPools& pools, const PoolEvent::PollError& event,
                            const Console& console);

// After the lane handled a failed request of its active pool at `now`: the
// rules count it, and once the pool has given no work for the limit the lane
// moves on ("POOL" line "switched to <host> · no work from <host> for <n> s"),
// which retires its job.
void note_operator_poll_failure(OperatorPools& pools, const PoolEvent::PollError& event,
                                LanePoolState& lane, const Console& console,
                                PoolClock::time_point now);

// Whether the scheduler is to ask the primary for a template now (only while
// on a backup, every probe_every); when so, the probe counts as sent at `now`.
bool take_due_probe(OperatorPools& pools, PoolClock::time_point now);
// When the next probe falls due: none while on the primary.
inline std::optional<PoolClock::time_point> next_probe_at(const OperatorPools& pools) {
    return pools.failover.next_probe_at();
}

} // namespace zelk
