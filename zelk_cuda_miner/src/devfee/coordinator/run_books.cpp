/*
 * Derives, from the scheduler's books, the operator pool name the statistics show and the context
 * that a statistics report is built from.
 */
#include "devfee/coordinator/run_books.hpp"

namespace zelk {

std::string_view RunBooks::active_operator_pool() const {
    const OperatorPools& pools = view.operator_pools;
    // With a single operator pool the name stays empty, so a report names no pool.
    if (!pools.several()) return {};
    return pool_host(pools, pools.active());
}

ReportContext RunBooks::report_context(std::chrono::nanoseconds uptime, const Console& console,
                                       const StatsSnapshot* previous) const {
    // A null `previous` marks the final report, since there is nothing to compare against.
    return ReportContext{
        ledger,   lane(Lane::Operator), lane(Lane::Developer), stats, uptime, console,
        previous, previous == nullptr,  active_operator_pool()};
}

} // namespace zelk
