/*
 * Builds the monitoring API's RunSnapshot from a read-only RunView on the scheduler thread and
 * hands it to a SnapshotCell shared with the ApiServer that start creates. publish throttles to
 * SNAPSHOT_INTERVAL unless forced and delegates to snapshot. snapshot keeps a deque of earlier
 * counter snapshots for the last-window hashrates and caches sensor readings between reads. The
 * run id is drawn once per monitor, and set_identity affects only snapshots taken after it.
 */
#include "devfee/coordinator/run_monitor.hpp"

#include <random>
#include <utility>

#include <fmt/format.h>

#include "build_config.hpp"
#include "devfee/coordinator/fee_policy.hpp"
#include "devfee/monitor/process_stats.hpp"
#include "devfee/pool/pool_error.hpp"

namespace zelk {
namespace {

// Returns 0 when `to` is not after `from`, so ages and uptimes never come out negative.
double seconds_between(PoolClock::time_point from, PoolClock::time_point to) {
    return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

// 16 hex digits from the system's random source.
std::string new_run_id() {
    // The first draw is shifted into the upper 32 bits and the second XORed into the lower;
    // {:016x} zero-pads to 16 hex digits.
    std::random_device random;
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    return fmt::format("{:016x}", (high << 32) ^ low);
}

// A lane's pools: the operator lane's every configured pool, the developer
// lane's one.
std::vector<SnapshotPool> snapshot_pools(std::span<const std::string> hosts,
                                         const std::string& active_host, std::size_t active,
                                         const LanePoolMetrics& metrics) {
    std::vector<SnapshotPool> pools;
    // With no host list (the developer lane) there is one entry under the lane's host, marked
    // primary and active, up from the first pool_up value when one exists.
    if (hosts.empty()) {
        pools.push_back(SnapshotPool{active_host, true, true, std::nullopt});
        if (!metrics.pool_up.empty()) pools.back().up = metrics.pool_up.front();
        return pools;
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // Index 0 is primary and the active index is marked; with three hosts and active 1, only
        // the second is active. A pool gets an up flag only when the metrics hold one for its
        // index.
        SnapshotPool pool{hosts[i], i == 0, i == active, std::nullopt};
        if (i < metrics.pool_up.size()) pool.up = metrics.pool_up[i];
        pools.push_back(std::move(pool));
    }
    return pools;
}

void fill_lane_metrics(SnapshotLane& out, const LanePoolMetrics& m) {
    // Each error kind yields two rows, template and submit; a single submit "Timeout" row follows.
    for (const PoolErrorKind kind : POOL_ERROR_KINDS) {
        const std::size_t i = pool_error_kind_index(kind);
        const std::string name(pool_error_kind_name(kind));
        out.errors.push_back({"template", name, m.template_errors[i]});
        out.errors.push_back({"submit", name, m.submit_errors[i]});
    }
    out.errors.push_back({"submit", "Timeout", m.submit_timeouts});
    // Bucket bounds come from SUBMIT_RTT_BUCKETS, counts, sum and count from the lane's histogram.
    out.submit_rtt_seconds.bounds.assign(SUBMIT_RTT_BUCKETS.begin(), SUBMIT_RTT_BUCKETS.end());
    out.submit_rtt_seconds.buckets.assign(m.submit_rtt.buckets.begin(), m.submit_rtt.buckets.end());
    out.submit_rtt_seconds.sum = m.submit_rtt.sum_seconds;
    out.submit_rtt_seconds.count = m.submit_rtt.count;
    // Left unset until a share has been accepted.
    if (m.last_accepted)
        out.last_accepted_unix_seconds =
            std::chrono::duration<double>(m.last_accepted->time_since_epoch()).count();
    out.failovers_to_backup = m.moves_to_backup;
    out.failovers_to_primary = m.moves_to_primary;
}

} // namespace

RunMonitor::RunMonitor(std::shared_ptr<SnapshotCell> cell, std::unique_ptr<ApiServer> server)
    : cell_(std::move(cell)), server_(std::move(server)), run_id_(new_run_id()) {}

Result<RunMonitor> RunMonitor::start(const ApiServerConfig& config, Console console) {
    auto cell = std::make_shared<SnapshotCell>();
    // The callback holds its own copy of the console, so it can report after start has returned.
    ApiServer server = ZELK_TRY(ApiServer::start(config, cell, [console](const std::string& why) {
        console.line("ERROR", LogColor::Red, fmt::format("{}; the API is no longer served", why));
    }));
    return RunMonitor(std::move(cell), std::make_unique<ApiServer>(std::move(server)));
}

Result<RunSnapshot> RunMonitor::snapshot(const RunView& view, RunState state,
                                         PoolClock::time_point now) {
    // Uptime is measured from the run's start, and the same uptime stamps the counters kept in the
    // window.
    const auto uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(now - view.run_start);
    StatsSnapshot current = ZELK_TRY(take_snapshot(view.ledger, view.stats, uptime));
    // Drops entries newer than the current one or more than API_RATE_WINDOW older; at uptime 25 s
    // a 14 s entry goes (11 s > 10 s) and a 16 s entry stays, giving a rate over 9 s.
    while (!window_.empty() && (window_.front().uptime > current.uptime ||
                                current.uptime - window_.front().uptime > API_RATE_WINDOW))
        window_.pop_front();
    // With an empty window the recent rate is computed against nothing, the same as the run
    // average.
    const HashRates recent =
        ZELK_TRY(compute_rates(current, window_.empty() ? nullptr : &window_.front()));
    const HashRates average = ZELK_TRY(compute_rates(current, nullptr));
    // Added after the rates are computed, so it serves as a baseline only for later snapshots.
    window_.push_back(current);

    // Sensors are read again when never read, after SENSOR_INTERVAL, or when the device count
    // changed.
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
    s.commit = identity_.commit;
    s.rig = identity_.rig;
    s.cuda_runtime = identity_.cuda_runtime;
    s.cuda_driver = identity_.cuda_driver;
    s.run_id = run_id_;
    s.process = read_process_stats();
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
        // Name and bus id are filled only for slots that have a device record.
        if (slot < view.devices.size()) {
            gpu.name = view.devices[slot].name;
            gpu.bus_id = view.devices[slot].pci_bus_id;
        }
        // MH/s to H/s: 12.5 MH/s becomes 12,500,000.
        gpu.hashrate_hs = recent.gpus[slot].wall_mhs * 1e6;
        gpu.average_hashrate_hs = average.gpus[slot].wall_mhs * 1e6;
        gpu.kernel_efficiency_percent = recent.gpus[slot].efficiency;
        gpu.completed = entry.completed;
        gpu.kernel_seconds = entry.kernel_seconds;
        // The batch size shown is the one for the lane now due.
        gpu.batch_size = entry.batch_size(view.ledger.due_lane);
        if (slot < sensors_.size()) {
            gpu.temperature_celsius = sensors_[slot].temperature_c;
            gpu.power_watts = sensors_[slot].power_watts;
        }
        // Shares are looked up by the GPU's ordinal; a GPU with none keeps the default.
        if (const auto found = view.pool_metrics.gpu_shares.find(entry.ordinal);
            found != view.pool_metrics.gpu_shares.end())
            gpu.shares = found->second;
        gpu.candidates = entry.candidates;
        gpu.candidates_submitted = entry.candidates_submitted;
        for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) {
            gpu.candidates_expected[lane] = entry.candidate_tally[lane].expected;
            gpu.candidates_observed[lane] = entry.candidate_tally[lane].observed;
        }
        if (slot < view.health.size()) {
            const GpuHealth& health = view.health[slot];
            gpu.state = std::string(gpu_state_name(health.state()));
            gpu.pause_reason = std::string(pause_reason_name(health));
            gpu.heat_pauses = health.pauses;
            gpu.quarantines = health.quarantines;
            gpu.quarantine_reason = health.quarantine_reason;
        }
        s.gpus.push_back(std::move(gpu));
    }
    for (const Lane l : {Lane::Operator, Lane::Developer}) {
        const LanePoolState& lane = view.lanes[lane_index(l)];
        SnapshotLane& out = s.lanes[lane_index(l)];
        out.pool = view.pool_hosts[lane_index(l)];
        out.worker = view.workers[lane_index(l)];
        // A lane is active only while mining and while it is the due lane.
        out.active = state == RunState::Mining && view.ledger.due_lane == l;
        // The job's age is counted from when the lane got it; absent without a job.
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
        // An error is shown only when the failure has a time, as seconds since the run began.
        if (const auto& failure = lane.last_failure(); failure && failure->at)
            out.last_error = SnapshotLaneError{std::string(pool_error_kind_name(failure->kind)),
                                               seconds_between(view.run_start, *failure->at)};
        const LanePoolMetrics& metrics = view.pool_metrics.lanes[lane_index(l)];
        // The developer lane passes an empty host list and active index 0, so it gets the
        // single-pool entry.
        out.pools = snapshot_pools(
            l == Lane::Operator ? view.operator_pools : std::span<const std::string>(), out.pool,
            l == Lane::Operator ? view.operator_active_pool : 0, metrics);
        fill_lane_metrics(out, metrics);
        // The wait is shown only while the run waits for this lane and the notice has a status for
        // it.
        if (view.waits && state == RunState::WaitingForDueLane && view.ledger.due_lane == l)
            if (const auto wait = view.waits->status(l, now)) {
                out.waiting_reason = wait->reason;
                out.waiting_seconds = std::chrono::duration<double>(wait->waited).count();
            }
    }
    s.totals.hashrate_hs = recent.wall_mhs * 1e6;
    s.totals.average_hashrate_hs = average.wall_mhs * 1e6;
    s.totals.kernel_efficiency_percent = recent.efficiency;
    s.totals.completed = current.total;
    return s;
}

Result<void> RunMonitor::publish(const RunView& view, RunState state, PoolClock::time_point now,
                                 bool force) {
    // Skipped only when not forced, published before, `now` not earlier than that, and less than
    // 250 ms later: after a publish at 1.0 s, 1.2 s is skipped and 1.3 s publishes; a clock
    // reading earlier than the last publish always publishes.
    if (!force && published_at_ && now >= *published_at_ &&
        now - *published_at_ < SNAPSHOT_INTERVAL)
        return {};
    // On error nothing is published and published_at_ keeps its value, so the next call tries
    // again.
    RunSnapshot s = ZELK_TRY(snapshot(view, state, now));
    // Each publish hands over a new immutable snapshot; the server reads only what the cell holds.
    cell_->publish(std::make_shared<const RunSnapshot>(std::move(s)));
    published_at_ = now;
    return {};
}

} // namespace zelk
