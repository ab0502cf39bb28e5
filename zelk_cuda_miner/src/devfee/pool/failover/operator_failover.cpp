/*
 * Moves the operator lane between its pools. The list of pools and its PoolFailover rules are
 * built first. Templates and failed requests are then filtered by pool number, and whenever the
 * rules return a PoolMove the lane switches endpoint and logs a POOL line. Pool numbers start at
 * first(), so the index into pools.pools is the number minus first(), and numbers below first()
 * belong to pools that a reload replaced. On a template the event handling calls
 * admit_operator_template. On a failed request it calls is_active_pool_failure and then
 * note_operator_poll_failure, and take_due_probe schedules the probes of the primary.
 */
#include "devfee/pool/failover/operator_failover.hpp"

#include <chrono>

#include <fmt/format.h>

namespace zelk {
namespace {

// Whole milliseconds, rounded down.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    // A zero or negative duration gives 0, and any other value is truncated, so 1'999'999 ns gives
    // 1 ms.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// Moves the operator lane as the rules decided, with its POOL line.
void carry_out_move(const PoolMove& move, LanePoolState& lane, const OperatorPools& pools,
                    const Console& console) {
    // The pool number becomes an index. For example, with first() at 4 a move to pool 5 selects
    // pools[1], the first backup in that list.
    const OperatorPool& to = pools.pools[move.to - pools.first()];
    // The target's long-poll wait is 0 unless its endpoint is reusable, because both builders set
    // it that way.
    lane.switch_pool(to.reusable_endpoint, to.long_poll_wait_ms);
    if (move.reason == FailoverReason::PrimaryAnswered) {
        console.at(LogLevel::Normal, "POOL", LogColor::Green,
                   fmt::format("back on {}{}primary answered", to.host, SEP));
        return;
    }
    // The limit is truncated to whole seconds for the line, so 90.5 s reads "90 s".
    const auto limit =
        std::chrono::duration_cast<std::chrono::seconds>(pools.failover.times().no_work_limit);
    console.at(LogLevel::Normal, "POOL", LogColor::Yellow,
               fmt::format("switched to {}{}no work from {} for {} s", to.host, SEP,
                           pool_host(pools, move.from), limit.count()));
}

} // namespace

OperatorPools make_operator_pools(const LaneEndpoint& primary,
                                  std::span<const LaneEndpoint> backups,
                                  const std::function<std::string(std::string_view)>& name,
                                  std::uint64_t long_poll_wait_ms, FailoverTimes times,
                                  std::shared_ptr<ActivePool> active) {
    OperatorPools pools;
    // A list with no backups stays empty, so managed() and several() are false and the failover
    // keeps its default state.
    if (backups.empty()) return pools;
    auto describe = [&](const LaneEndpoint& e) {
        return OperatorPool{name(e.url), e.reusable_share_endpoint,
                            e.reusable_share_endpoint ? long_poll_wait_ms : 0};
    };
    pools.pools.push_back(describe(primary));
    for (const LaneEndpoint& e : backups)
        pools.pools.push_back(describe(e));
    // The rules are built only after the list is complete, so they count the primary and every
    // backup.
    pools.failover = PoolFailover(pools.pools.size(), times, std::move(active));
    return pools;
}

OperatorPools replacement_operator_pools(std::size_t first, std::span<const LaneEndpoint> endpoints,
                                         const std::function<std::string(std::string_view)>& name,
                                         std::uint64_t long_poll_wait_ms, FailoverTimes times,
                                         std::shared_ptr<ActivePool> active) {
    OperatorPools pools;
    for (const LaneEndpoint& e : endpoints)
        pools.pools.push_back(OperatorPool{name(e.url), e.reusable_share_endpoint,
                                           e.reusable_share_endpoint ? long_poll_wait_ms : 0});
    // Numbering starts at `first`, so events from the replaced pools fall below first() and
    // holds() rejects them.
    pools.failover = PoolFailover(pools.pools.size(), times, std::move(active), first);
    return pools;
}

std::string_view pool_host(const OperatorPools& pools, std::size_t pool) {
    if (pools.holds(pool)) return pools.pools[pool - pools.first()].host;
    // With first() at 3 and two pools, pool 1 reads "a replaced pool" and pool 5 reads "unknown
    // pool".
    return pool < pools.first() ? "a replaced pool" : "unknown pool";
}

bool admit_operator_template(OperatorPools& pools, std::size_t pool, LanePoolState& lane,
                             const Console& console, PoolClock::time_point now) {
    if (!pools.failover.takes_template_from(pool)) {
        console.debug(LogColor::Dim,
                      fmt::format("operator template dropped{}from {}{}not the active pool", SEP,
                                  pool_host(pools, pool), SEP));
        return false;
    }
    // The move is carried out before the template is admitted, so the template becomes the job of
    // the pool the lane has just moved to.
    if (const auto move = pools.failover.on_template(pool, now))
        carry_out_move(*move, lane, pools, console);
    return true;
}

bool is_active_pool_failure(const OperatorPools& pools, const PoolEvent::PollError& event,
                            const Console& console) {
    // A refused token of a pool a reload replaced is no longer the lane's.
    if ((event.kind == PoolErrorKind::Unauthorized && pools.holds(event.pool)) ||
        event.pool == pools.active())
        return true;
    console.debug(LogColor::Dim,
                  fmt::format("operator template RPC {}{}{} (not active){}{} ms{}{}",
                              pool_error_kind_name(event.kind), SEP, pool_host(pools, event.pool),
                              SEP, whole_ms(event.rtt), SEP, event.error_text));
    return false;
}

void note_operator_poll_failure(OperatorPools& pools, const PoolEvent::PollError& event,
                                LanePoolState& lane, const Console& console,
                                PoolClock::time_point now) {
    // The pool owed its answer from when the request left, or for a long-poll
    // from the end of the hold it was allowed.
    const auto due_at = now - std::chrono::duration_cast<PoolClock::duration>(event.rtt) +
                        std::chrono::milliseconds(event.wait_ms);
    // due_at goes back by the round trip and forward by the allowed hold. For example, with now at
    // 10 s, rtt at 2 s and wait_ms at 1000, due_at is 9 s. Whether this failure counts at all is
    // decided by counts_toward_failover.
    if (const auto move = pools.failover.on_failure(
            event.pool, counts_toward_failover(event.failure), due_at, now))
        carry_out_move(*move, lane, pools, console);
}

bool take_due_probe(OperatorPools& pools, PoolClock::time_point now) {
    if (!pools.failover.probe_due(now)) return false;
    // The send is recorded only when the probe is due, so a true result commits the caller to
    // sending the probe at `now`.
    pools.failover.note_probe_sent(now);
    return true;
}

} // namespace zelk
