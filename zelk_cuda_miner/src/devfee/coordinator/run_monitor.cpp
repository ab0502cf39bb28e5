#include "devfee/coordinator/run_monitor.hpp"

#include <utility>

#include <fmt/format.h>

#include "build_config.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/pool/pool_error.hpp"

namespace zelk {
namespace {

double seconds_between(PoolClock::time_point from, PoolClock::time_point to) {
    return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

} // namespace

RunMonitor::RunMonitor(std::shared_ptr<SnapshotCell> cell, std::unique_ptr<ApiServer> server)
    : cell_(std::move(cell)), server_(std::move(server)) {}

Result<RunMonitor> RunMonitor::start(const ApiServerConfig& config, Console console) {
    auto cell = std::make_shared<SnapshotCell>();
    ApiServer server = ZELK_TRY(ApiServer::start(config, cell, [console](const std::string& why) {
        console.line("ERROR", LogColor::Red, fmt::format("{}; the API is no longer served", why));
    }));
    return RunMonitor(std::move(cell), std::make_unique<ApiServer>(std::move(server)));
}

Result<RunSnapshot> RunMonitor::snapshot(const RunView& view, RunState state,
                                         PoolClock::time_point now) {
    const auto uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(now - view.run_start);
    StatsSnapshot current = ZELK_TRY(take_snapshot(view.ledger, view.stats, uptime));
    while (!window_.empty() && (window_.front().uptime > current.uptime ||
                                current.uptime - window_.front().uptime > API_RATE_WINDOW))
        window_.pop_front();
    const HashRates recent =
        ZELK_TRY(compute_rates(current, window_.empty() ? nullptr : &window_.front()));
    const HashRates average = ZELK_TRY(compute_rates(current, nullptr));
    window_.push_back(current);

    if (!sensors_read_at_ || now - *sensors_read_at_ >= SENSOR_INTERVAL ||
        sensors_.size() != view.devices.size()) {
        sensors_.clear();
        for (const CudaDeviceInfo& device : view.devices)
            sensors_.push_back(read_report_device(device));
        sensors_read_at_ = now;
    }

    RunSnapshot s;
    s.version = std::string(PROGRAM_VERSION);
    s.build = build_config::gpu_build;
    s.uptime_seconds = seconds_between(view.run_start, now);
    s.state = state;
    s.due_lane = view.ledger.due_lane;
    s.operator_completed = view.ledger.operator_completed;
    s.developer_completed = view.ledger.developer_completed;
    s.phase_remainder = view.ledger.phase_remainder;
    for (std::size_t slot = 0; slot < view.stats.size(); ++slot) {
        const GpuStatsEntry& entry = view.stats[slot];
        SnapshotGpu gpu;
        gpu.ordinal = entry.ordinal;
        if (slot < view.devices.size()) {
            gpu.name = view.devices[slot].name;
            gpu.bus_id = view.devices[slot].pci_bus_id;
        }
        gpu.hashrate_hs = recent.gpus[slot].wall_mhs * 1e6;
        gpu.average_hashrate_hs = average.gpus[slot].wall_mhs * 1e6;
        gpu.kernel_efficiency_percent = recent.gpus[slot].efficiency;
        gpu.completed = entry.completed;
        gpu.kernel_seconds = entry.kernel_seconds;
        gpu.batch_size = entry.batch_size(view.ledger.due_lane);
        if (slot < sensors_.size()) {
            gpu.temperature_celsius = sensors_[slot].temperature_c;
            gpu.power_watts = sensors_[slot].power_watts;
        }
        s.gpus.push_back(std::move(gpu));
    }
    for (const Lane l : {Lane::Operator, Lane::Developer}) {
        const LanePoolState& lane = view.lanes[lane_index(l)];
        SnapshotLane& out = s.lanes[lane_index(l)];
        out.pool = view.pool_hosts[lane_index(l)];
        out.worker = view.workers[lane_index(l)];
        out.active = state == RunState::Mining && view.ledger.due_lane == l;
        if (lane.job())
            out.job =
                SnapshotJob{*lane.job(), seconds_between(lane.job_since(), now),
                            std::string(job_kind_name(job_kind(lane, lane.active_template())))};
        const LaneShareCounters& c = lane.counters();
        out.accepted = c.accepted;
        out.stale = c.stale;
        out.rejected = c.rejected;
        out.duplicate = c.duplicate;
        out.timeout = c.timeout;
        out.pending = lane.in_flight();
        if (const auto& failure = lane.last_failure(); failure && failure->at)
            out.last_error = SnapshotLaneError{std::string(pool_error_kind_name(failure->kind)),
                                               seconds_between(view.run_start, *failure->at)};
    }
    s.totals.hashrate_hs = recent.wall_mhs * 1e6;
    s.totals.average_hashrate_hs = average.wall_mhs * 1e6;
    s.totals.kernel_efficiency_percent = recent.efficiency;
    s.totals.completed = current.total;
    return s;
}

Result<void> RunMonitor::publish(const RunView& view, RunState state, PoolClock::time_point now,
                                 bool force) {
    if (!force && published_at_ && now >= *published_at_ &&
        now - *published_at_ < SNAPSHOT_INTERVAL)
        return {};
    RunSnapshot s = ZELK_TRY(snapshot(view, state, now));
    cell_->publish(std::make_shared<const RunSnapshot>(std::move(s)));
    published_at_ = now;
    return {};
}

} // namespace zelk
