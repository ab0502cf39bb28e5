#include "devfee/coordinator/mining_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"

#include "devfee/coordinator/operator_pool_notice.hpp"
#include "devfee/coordinator/per_gpu_values.hpp"
#include "devfee/coordinator/run_banner.hpp"
#include "devfee/gpu/device_selection.hpp"
#include "devfee/gpu/kernel_host_tables.hpp"
#include "devfee/gpu/search_launch.hpp"
#include "devfee/monitor/pool_host.hpp"
#include "devfee/monitor/rig_name.hpp"
#include "devfee/pool/lane_endpoint.hpp"
#include "devfee/pool/pool_template.hpp"

namespace zelk {
namespace {

constexpr std::uint64_t PREFLIGHT_NONCES = 128;
constexpr std::chrono::seconds PREFLIGHT_DEADLINE{5};

void write_banner(std::span<const GpuWorkerHandle> workers, std::span<const CudaDeviceInfo> devices,
                  std::string_view rpc, std::span<const std::string> backups,
                  const std::string& worker, bool color) {
    std::vector<BannerGpu> gpus;
    for (std::size_t slot = 0; slot < workers.size(); ++slot)
        gpus.push_back({workers[slot].ordinal, describe_device(devices[slot])});
    const std::string banner = format_banner(gpus, rpc, worker, color, backups);
    std::fwrite(banner.data(), 1, banner.size(), stderr);
    std::fflush(stderr);
}

} // namespace

std::size_t submission_worker_count(std::size_t selected_gpus) {
    return std::min(selected_gpus, MAX_SUBMISSION_WORKERS);
}

MiningRun::MiningRun(RunConfig config, RunStops stops)
    : config_(std::move(config)), stops_(std::move(stops)) {
    // The requests of the signal waiter, when program entry made one.
    if (config_.reload.requests) cells_->reload_requests = config_.reload.requests;
}

MiningRun::~MiningRun() {
    stop_all();
    stop_gpu_workers();
    stop_pool_threads();
}

Result<void> MiningRun::run() {
    if (auto ready = set_up(); !ready) {
        // Whatever was started stops again; a failed set-up prints no statistics.
        stop_all();
        stop_gpu_workers();
        stop_pool_threads();
        return ready;
    }
    return shut_down(mine());
}

Result<void> MiningRun::start_gpu_workers(const std::vector<std::int32_t>& ordinals) {
    const std::shared_ptr<const KernelHostTables> tables =
        std::make_shared<const KernelHostTables>(build_kernel_host_tables());
    for (const std::int32_t ordinal : ordinals) {
        auto [report_tx, report_rx] = make_channel<GpuStartupReport>(0);
        auto [job_tx, job_rx] = make_channel<GpuJob>(std::nullopt);
        auto [result_tx, result_rx] = make_channel<GpuBatchResult>(std::nullopt);
        std::jthread thread =
            ZELK_TRY(start_gpu_worker(ordinal, tables, std::move(report_tx), std::move(job_rx),
                                      std::move(result_tx), stop_.get_token()));
        const std::optional<GpuStartupReport> report = report_rx.recv();
        if (!report || !*report) {
            thread.join();
            if (!report)
                return fail(
                    fmt::format("CUDA worker for GPU{} stopped before initialization", ordinal));
            return fail(fmt::format("initialize GPU{}: {}", ordinal, report->error()));
        }
        workers_.push_back(GpuWorkerHandle{static_cast<std::uint32_t>(ordinal), std::move(job_tx),
                                           std::move(result_rx), std::move(thread)});
    }
    return {};
}

Result<void> MiningRun::run_preflight() {
    const PoolTemplate work = ZELK_TRY(synthetic_template("multigpu-preflight", '0'));
    for (std::size_t slot = 0; slot < workers_.size(); ++slot) {
        const ZelkCudaJob job =
            make_search_job(work.work_words, TargetView(work.difficulty_target), make_u128(0, slot),
                            PREFLIGHT_NONCES, per_gpu_value(config_.nonces_per_thread, slot), 0);
        if (workers_[slot].jobs.send(GpuJob::run(job)) != SendStatus::Sent)
            return fail(
                fmt::format("CUDA worker for GPU{} stopped unexpectedly", workers_[slot].ordinal));
    }
    // A round deadline longer than the start-up check's (the sandbox run
    // settings lengthen it for emulated GPUs on a busy machine) covers the
    // check too; a release build's round deadline is the same 5 s.
    const std::chrono::seconds allowed = std::max(PREFLIGHT_DEADLINE, config_.round_deadline);
    const auto deadline = PoolClock::now() + allowed;
    for (GpuWorkerHandle& worker : workers_) {
        const SearchOutcome outcome =
            ZELK_TRY(receive_batch_result(worker.results, worker.ordinal, deadline, allowed));
        if (outcome.result.candidate_count != 0 || outcome.result.overflow != 0)
            return fail(fmt::format("GPU{} impossible-target preflight returned a candidate",
                                    worker.ordinal));
        const double t = outcome.kernel_ms;
        if (!std::isfinite(t) || t < 0.0)
            return fail(
                fmt::format("GPU{} preflight returned invalid kernel time", worker.ordinal));
    }
    return {};
}

LanePoolThreads* MiningRun::pool_threads(Lane l, std::size_t pool) {
    if (l == Lane::Developer)
        return pool == 0 && developer_threads_ ? &*developer_threads_ : nullptr;
    if (pool < operator_first_ || pool - operator_first_ >= operator_threads_.size())
        return nullptr;
    return &operator_threads_[pool - operator_first_];
}

Result<void> MiningRun::start_pool_threads(const std::array<LaneEndpoint, LANE_COUNT>& endpoints,
                                           const std::vector<LaneEndpoint>& operator_backups,
                                           std::size_t submitters) {
    auto [events_tx, events_rx] = make_channel<PoolEvent>(std::nullopt);
    events_ = std::move(events_rx);
    // Each operator pool's poller learns from this cell whether its pool is
    // the active one (a failover move or a reload changes it).
    const std::shared_ptr<const ActivePool> active_pool = operator_active_pool_cell(cells_);
    const PoolThreadStops stops{stop_.get_token(), stops_.insist.get_token()};
    const auto generation = job_generation_cell(cells_, Lane::Operator);
    operator_threads_.push_back(ZELK_TRY(
        config_.connect_pool(Lane::Operator, endpoints[lane_index(Lane::Operator)], submitters,
                             events_tx, stops, generation, PoolSlot{0, active_pool})));
    // Every backup is connected from the start, so a move needs no set-up.
    for (std::size_t b = 0; b < operator_backups.size(); ++b)
        operator_threads_.push_back(ZELK_TRY(
            config_.connect_pool(Lane::Operator, operator_backups[b], submitters, events_tx, stops,
                                 generation, PoolSlot{b + 1, active_pool})));
    developer_threads_ = ZELK_TRY(config_.connect_pool(
        Lane::Developer, endpoints[lane_index(Lane::Developer)], submitters, events_tx, stops,
        job_generation_cell(cells_, Lane::Developer), PoolSlot{0, nullptr}));
    // Kept for the pools a reload starts; dropped at shutdown, so that the
    // channel closes once every pool thread is gone.
    events_tx_ = std::move(events_tx);
    return {};
}

Result<void> MiningRun::set_up() {
    const RunConfig& c = config_;
    // 1-6: devices, tokens, worker label, lane endpoints.
    const DeviceSelection selection = ZELK_TRY(select_devices(c.devices));
    std::vector<LaneEndpoint> operator_pools =
        ZELK_TRY(operator_pool_endpoints(c, std::chrono::milliseconds(c.submit_timeout_ms)));
    const std::optional<std::string> token = operator_pools.front().bearer_token;
    const std::string worker = worker_label(token);
    const auto submit_timeout = std::chrono::milliseconds(c.submit_timeout_ms);
    LaneEndpoint developer = developer_lane_endpoint(c.policy, submit_timeout);
    if (c.developer_url)
        developer =
            make_lane_endpoint(*c.developer_url, "", developer.bearer_token, submit_timeout);
    // The rig's proxy serves the fee pool too; its trust stays the system roots.
    developer.transport.proxy = c.proxy;
    const std::array<LaneEndpoint, LANE_COUNT> endpoints = {operator_pools.front(), developer};
    // Each backup has its own credentials or the primary's (operator_pool_endpoints).
    std::vector<LaneEndpoint> backups(std::make_move_iterator(operator_pools.begin() + 1),
                                      std::make_move_iterator(operator_pools.end()));
    if (selection.ordinals.empty()) return fail("at least one CUDA device is required");
    const std::vector<std::uint32_t> nonces_per_thread = ZELK_TRY(
        per_gpu_values("--cuda-nonces-per-thread", c.nonces_per_thread, selection.ordinals.size()));

    // 7-9: kernel tables, GPU workers, preflight.
    ZELK_TRY(start_gpu_workers(selection.ordinals));
    ZELK_TRY(run_preflight());

    // 10: device facts and statistics entries.
    std::vector<std::uint32_t> ordinals;
    for (const std::int32_t ordinal : selection.ordinals) {
        ordinals.push_back(static_cast<std::uint32_t>(ordinal));
        books_.devices.push_back(probe_device(ordinal));
    }
    books_.stats = make_gpu_stats_entries(ordinals);
    for (GpuStatsEntry& entry : books_.stats)
        entry.operator_batch_size = entry.developer_batch_size = c.initial_batch_size;
    ZELK_TRY(set_up_gpu_health(ordinals));

    // 11-13: banner and start-up lines.
    if (c.console.level != LogLevel::Quiet)
        write_banner(workers_, books_.devices, c.rpc, c.rpc_backups, worker, c.console.color);
    if (c.console.level >= LogLevel::Verbose) {
        const auto with_telemetry = static_cast<std::size_t>(
            std::count_if(books_.devices.begin(), books_.devices.end(),
                          [](const auto& d) { return d.telemetry.has_value(); }));
        c.console.line("INFO", LogColor::Dim,
                       startup_devices_text(selection.visible_devices, ordinals, nonces_per_thread,
                                            with_telemetry));
    }
    if (c.console.level == LogLevel::Debug)
        c.console.line("DEBUG", LogColor::Dim,
                       startup_endpoints_text(c.rpc, developer.url, token.has_value()));
    if (const auto warning = no_operator_pool_warning(c.rpc, developer.url))
        c.console.at(LogLevel::Normal, "WARN", LogColor::Yellow, *warning);

    // The monitoring API, when asked for: it shows the run from now on.
    for (const Lane lane : {Lane::Operator, Lane::Developer})
        books_.pool_hosts[lane_index(lane)] = api_pool_host(endpoints[lane_index(lane)].url);
    // With backups, the API shows the operator pool in use (publish).
    if (!backups.empty()) {
        operator_api_hosts_.push_back(books_.pool_hosts[lane_index(Lane::Operator)]);
        for (const LaneEndpoint& e : backups)
            operator_api_hosts_.push_back(api_pool_host(e.url));
    }
    worker_labels_ = {worker, std::string(DEVELOPER_WORKER_NAME)};
    if (c.api) {
        monitor_ = ZELK_TRY(RunMonitor::start(*c.api, c.console));
        const CudaVersions cuda = cuda_versions();
        monitor_->set_identity(RunIdentity{resolve_rig_name(c.rig_name), build_config::commit,
                                           cuda.runtime, cuda.driver});
        c.console.at(LogLevel::Normal, "INFO", LogColor::Dim,
                     api_listening_message(monitor_->server()));
    }

    // 14: pool threads, operator lane first.
    const std::size_t k = submission_worker_count(ordinals.size());
    ZELK_TRY(start_pool_threads(endpoints, backups, k));

    // 15: nonce allocator.
    if (c.start_nonce) {
        books_.allocator = NonceAllocator::legacy(ZELK_TRY(parse_start_nonce(*c.start_nonce)));
    } else {
        books_.allocator = NonceAllocator::domains(ZELK_TRY(derive_domains(ordinals)));
    }
    books_.allocator->log_mode(c.console);

    // 16: fee ledger, developer phase first.
    FeeLedger& ledger = books_.ledger;
    ledger = FeeLedger{};
    if (c.fee_quantum) {
        ledger.quantum = *c.fee_quantum;
        ledger.phase_remainder = static_cast<u128>(*c.fee_quantum) * DEVELOPER_PHASE_QUANTA;
    }

    // 17-18: lane states and the event view.
    const std::uint64_t in_flight_limit = 2 * k;
    const LaneEndpoint& op = endpoints[lane_index(Lane::Operator)];
    books_.lane(Lane::Operator) =
        LanePoolState(op.reusable_share_endpoint, in_flight_limit, c.max_job_age_seconds,
                      op.reusable_share_endpoint ? c.long_poll_wait_ms : 0,
                      job_generation_cell(cells_, Lane::Operator));
    books_.lane(Lane::Developer) =
        LanePoolState(developer.reusable_share_endpoint, in_flight_limit, c.max_job_age_seconds,
                      c.long_poll_wait_ms, job_generation_cell(cells_, Lane::Developer));
    books_.view = make_pool_event_view(ordinals.size(), PoolClock::now());
    books_.view.operator_pools =
        make_operator_pools(op, backups, pool_display, c.long_poll_wait_ms, c.failover_times,
                            operator_active_pool_cell(cells_));

    // 19.
    books_.run_start = PoolClock::now();
    return publish(RunState::Starting, true);
}

Result<void> MiningRun::set_up_gpu_health(std::span<const std::uint32_t> ordinals) {
    const auto limits =
        ZELK_TRY(heat_limits(config_.temp_limit, config_.temp_resume, ordinals.size()));
    books_.health.assign(ordinals.size(), GpuHealth{});
    for (std::size_t slot = 0; slot < ordinals.size(); ++slot) {
        if (!limits[slot]) continue;
        books_.health[slot].heat = limits[slot];
        // A limit that cannot be enforced must not look enforced.
        const auto& telemetry = books_.devices[slot].telemetry;
        const auto celsius = telemetry ? read_temperature(*telemetry) : std::nullopt;
        if (!celsius)
            return fail(fmt::format(
                "GPU{}: its temperature cannot be read, so --temp-limit cannot be enforced",
                ordinals[slot]));
        books_.health[slot].temperature_c = *celsius;
    }
    return {};
}

Result<void> MiningRun::mine() {
    return run_scheduler(
        SchedulerRig{config_, books_, workers_, events_,
                     [this](Lane l, std::size_t pool) { return pool_threads(l, pool); },
                     [this](RunState state, bool force) { return publish(state, force); }, stops_,
                     stop_, cells_->reload_requests.get(),
                     [this](const RunConfig& next) { return replace_operator_pools(next); }});
}

Result<void> MiningRun::publish(RunState state, bool force) {
    // The API names operator pools by their place in the current list.
    const std::size_t active = books_.active_pool(Lane::Operator) - operator_first_;
    if (active < operator_api_hosts_.size())
        books_.pool_hosts[lane_index(Lane::Operator)] = operator_api_hosts_[active];
    if (!monitor_) return {};
    const RunView view{books_.ledger,    books_.stats,        books_.devices,
                       books_.lanes,     books_.pool_hosts,   worker_labels_,
                       books_.run_start, books_.view.metrics, operator_api_hosts_,
                       active,           &books_.wait_notice, books_.health};
    return monitor_->publish(view, state, PoolClock::now(), force);
}

void MiningRun::stop_gpu_workers() {
    // Closing a job channel ends the worker's wait for its next job; a batch
    // under way finishes first.
    for (GpuWorkerHandle& worker : workers_)
        worker.jobs.reset();
    // A hung GPU's worker never comes back from its batch: it is abandoned,
    // not joined, and the process says so in its exit status.
    for (std::size_t slot = 0; slot < workers_.size(); ++slot) {
        GpuWorkerHandle& worker = workers_[slot];
        if (slot < books_.health.size() && books_.health[slot].hung && worker.thread.joinable()) {
            worker.thread.detach();
            abandoned_workers_ = true;
        }
    }
    for (GpuWorkerHandle& worker : workers_)
        if (worker.thread.joinable()) worker.thread.join();
    workers_.clear();
}

void MiningRun::stop_pool_threads() {
    // The stop request abandons held template requests; closing the channels
    // ends the pollers' waits and lets each submission worker send the shares
    // already queued for it, within their deadlines, before it ends. The
    // insisted stop (another signal meanwhile) gives those shares up: they are
    // reported as not sent, never dropped silently. Each lane's threads are joined poller first.
    stop_all();
    for (auto& threads : operator_threads_)
        threads.close();
    if (developer_threads_) developer_threads_->close();
    for (auto& threads : operator_threads_)
        threads.join();
    operator_threads_.clear();
    if (developer_threads_) developer_threads_->join();
    developer_threads_.reset();
    for (auto& threads : replaced_threads_)
        threads.join();
    replaced_threads_.clear();
    events_tx_.reset();
}

Result<void> MiningRun::replace_operator_pools(const RunConfig& next) {
    if (!events_tx_) return fail("operator pool threads are stopped");
    std::vector<LaneEndpoint> endpoints = ZELK_TRY(
        operator_pool_endpoints(next, std::chrono::milliseconds(config_.submit_timeout_ms)));
    const std::size_t first = operator_first_ + operator_threads_.size();
    const PoolThreadStops stops{stop_.get_token(), stops_.insist.get_token()};
    const std::size_t k = submission_worker_count(workers_.size());
    std::vector<LanePoolThreads> started;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        auto threads = config_.connect_pool(Lane::Operator, endpoints[i], k, *events_tx_, stops,
                                            job_generation_cell(cells_, Lane::Operator),
                                            PoolSlot{first + i, operator_active_pool_cell(cells_)});
        if (!threads) {
            for (auto& t : started)
                t.close();
            started.clear(); // joins them: they have nothing under way yet
            return fail(std::move(threads.error()));
        }
        started.push_back(std::move(*threads));
    }

    // The move: the new pools' rules take over the active pool cell (the new
    // primary), which tells the old pollers they are no longer the active
    // pool; the lane's job is retired, so that no share of an old pool's
    // template is sent anywhere but to that pool (the old submission workers
    // cancel what they still have queued, as at any move).
    // (Not a failover move: the metrics' move counters stay.)
    LanePoolMetrics& metrics = books_.view.metrics.lanes[lane_index(Lane::Operator)];
    metrics.pool_up.clear();
    metrics.first_pool = first;
    OperatorPools& pools = books_.view.operator_pools;
    pools = replacement_operator_pools(first, endpoints, pool_display, config_.long_poll_wait_ms,
                                       config_.failover_times, operator_active_pool_cell(cells_));
    const OperatorPool& primary = pools.pools.front();
    LanePoolState& lane = books_.lane(Lane::Operator);
    lane.switch_pool(primary.reusable_endpoint, primary.long_poll_wait_ms);
    pools.replaced_generations = lane.generation_counter();
    for (auto& threads : operator_threads_) {
        threads.close();
        replaced_threads_.push_back(std::move(threads));
    }
    operator_threads_ = std::move(started);
    operator_first_ = first;

    config_.rpc = next.rpc;
    config_.rpc_backups = next.rpc_backups;
    config_.key = next.key;
    config_.coinbase = next.coinbase;
    config_.pool_settings = next.pool_settings;
    operator_api_hosts_.clear();
    for (const LaneEndpoint& e : endpoints)
        operator_api_hosts_.push_back(api_pool_host(e.url));
    return {};
}

Result<void> MiningRun::shut_down(Result<void> loop_outcome) {
    const auto duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(PoolClock::now() - books_.run_start);
    stop_all();
    stop_gpu_workers();
    stop_pool_threads();
    Result<void> events =
        process_pool_events(events_, books_.lane(Lane::Operator), books_.lane(Lane::Developer),
                            books_.view, config_.console);
    auto final_report =
        report(books_.report_context(duration, config_.console, nullptr), books_.devices);
    // The last snapshot holds the final numbers; the server stops with the run.
    Result<void> published = publish(RunState::Stopping, true);
    ZELK_TRY(std::move(loop_outcome));
    ZELK_TRY(std::move(events));
    if (!final_report) return fail(std::move(final_report.error()));
    return published;
}

} // namespace zelk
