/*
 * Builds a pool-mining run, hands it to the scheduler loop and tears it down afterwards. Set-up
 * starts one CUDA worker thread per selected GPU and proves each with a preflight search. It then
 * records device facts, starts each lane's pool threads and fills the MiningRun's allocator, fee
 * ledger, lane states and event view. Each step returns at once on failure, and
 * run_pool_mining_with then stops whatever GPU workers and pool threads were already started.
 * Shutdown stops workers before pool threads, drains the remaining pool events and prints the
 * final report before it picks which error to return.
 */
#include "devfee/coordinator/run_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devfee/coordinator/operator_token.hpp"
#include "devfee/coordinator/run_banner.hpp"
#include "devfee/coordinator/scheduler.hpp"
#include "devfee/gpu/device_selection.hpp"
#include "devfee/gpu/kernel_host_tables.hpp"
#include "devfee/pool/lane_endpoint.hpp"
#include "devfee/pool/lane_pool_threads.hpp"
#include "devfee/pool/pool_template.hpp"
#include "devfee/work/work_evaluation.hpp"

namespace zelk {
namespace {

// Nonces each GPU searches in the preflight; run_preflight sends this as the nonce_count of every
// slot's job.
constexpr std::uint64_t PREFLIGHT_NONCES = 128;
// A single deadline for all GPUs together, fixed once before results are collected: a slow first
// GPU shortens the time left for the ones read after it.
constexpr std::chrono::seconds PREFLIGHT_DEADLINE{5};

// The synthetic template of the preflight: zero fields and an all-zero
// target, which no hash can meet.
Result<PoolTemplate> preflight_template() {
    BlockTemplateResponse response;
    response.template_id = "multigpu-preflight";
    // Hex text, two characters per byte, so the decoded fields are POW_FIELDS_BYTES long.
    response.pow_fields_hex = std::string(POW_FIELDS_BYTES * 2, '0');
    response.nonce_field_index = NONCE_FIELD_INDEX;
    response.difficulty_target_hex = std::string(TARGET_BYTES * 2, '0');
    response.height = 0;
    // The largest value the field can hold, so the synthetic template is given the longest
    // possible lifetime.
    response.expires_in_seconds = UINT64_MAX;
    response.n_txs = 0;
    // Decoded like any BlockTemplateResponse; a decode failure goes back to run_preflight and ends
    // set-up before any job is sent.
    return decode_template(response);
}

} // namespace

Result<void> start_gpu_workers(MiningRun& run, const std::vector<std::int32_t>& ordinals) {
    // Built once and shared read-only by every worker through the shared_ptr, which keeps the
    // tables alive as long as any worker still holds a copy.
    const std::shared_ptr<const KernelHostTables> tables =
        std::make_shared<const KernelHostTables>(build_kernel_host_tables());
    for (const std::int32_t ordinal : ordinals) {
        // Each worker gets its own report, job and result channels. Only the job sender and the
        // result receiver are kept in the handle; the report channel serves this one start-up
        // exchange.
        auto [report_tx, report_rx] = make_channel<GpuStartupReport>(0);
        auto [job_tx, job_rx] = make_channel<GpuJob>(std::nullopt);
        auto [result_tx, result_rx] = make_channel<GpuBatchResult>(std::nullopt);
        auto thread = start_gpu_worker(ordinal, tables, std::move(report_tx), std::move(job_rx),
                                       std::move(result_tx));
        if (!thread) return fail(std::move(thread.error()));
        // Blocks until the worker reports. An empty optional means the channel closed without a
        // report, so the thread ended early. A report holding an error means device initialization
        // failed.
        const std::optional<GpuStartupReport> report = report_rx.recv();
        if (!report || !*report) {
            // The failed thread is joined before returning, so it is not left running. Workers
            // started in earlier iterations are already in run.workers and are stopped by the
            // caller's cleanup.
            thread->join();
            if (!report)
                return fail(
                    fmt::format("CUDA worker for GPU{} stopped before initialization", ordinal));
            return fail(fmt::format("initialize GPU{}: {}", ordinal, report->error()));
        }
        GpuWorkerHandle handle;
        handle.ordinal = static_cast<std::uint32_t>(ordinal);
        handle.jobs = std::move(job_tx);
        handle.results = std::move(result_rx);
        handle.thread = std::move(*thread);
        // The slot index in run.workers follows the order of ordinals. Set-up pushes run.devices
        // in the same order, and write_banner relies on this to pair a worker with its device.
        run.workers.push_back(std::move(handle));
    }
    return {};
}

Result<void> run_preflight(MiningRun& run, std::uint32_t nonces_per_thread) {
    auto pool_template = preflight_template();
    if (!pool_template) return fail(std::move(pool_template.error()));
    // Every job is sent before any result is read, so the GPUs search at the same time rather than
    // one after another.
    for (std::size_t slot = 0; slot < run.workers.size(); ++slot) {
        ZelkCudaJob record{};
        store_work_words(pool_template->work_words, record);
        std::memcpy(record.target, pool_template->difficulty_target.data(), TARGET_BYTES);
        record.start_nonce_lo = 0;
        // Each slot gets a different high nonce word, so no two GPUs search the same nonces.
        record.start_nonce_hi = slot;
        record.nonce_count = PREFLIGHT_NONCES;
        // A nonces-per-thread of 0 is raised to 1.
        record.nonces_per_thread = std::max<std::uint32_t>(nonces_per_thread, 1);
        record.generation = 0;
        // A send that does not succeed means the worker's thread is gone. Jobs already sent to
        // other workers are left in place for the caller's cleanup.
        if (run.workers[slot].jobs.send(GpuJob::run(record)) != SendStatus::Sent)
            return fail(fmt::format("CUDA worker for GPU{} stopped unexpectedly",
                                    run.workers[slot].ordinal));
    }
    const auto deadline = PoolClock::now() + PREFLIGHT_DEADLINE;
    for (GpuWorkerHandle& worker : run.workers) {
        // Results are read in slot order, each waiting at most until the shared deadline.
        auto received = worker.results.recv_until(deadline);
        if (!received) {
            // Closed means the worker dropped its result sender; any other receive error is
            // reported as the deadline passing.
            if (received.error() == RecvError::Closed)
                return fail(
                    fmt::format("CUDA worker for GPU{} stopped without a result", worker.ordinal));
            return fail(fmt::format("GPU{} did not return within {} seconds", worker.ordinal,
                                    PREFLIGHT_DEADLINE.count()));
        }
        if (!*received)
            return fail(fmt::format("GPU{} search failed: {}", worker.ordinal, received->error()));
        const SearchOutcome& outcome = **received;
        // Against the preflight target no nonce can qualify. Any candidate or overflow flag
        // therefore means the GPU reports results that cannot be true.
        if (outcome.result.candidate_count != 0 || outcome.result.overflow != 0)
            return fail(fmt::format("GPU{} impossible-target preflight returned a candidate",
                                    worker.ordinal));
        const double t = outcome.kernel_ms;
        // The kernel time later feeds batch sizing in the scheduler, so a NaN, infinite or
        // negative value fails here.
        if (!std::isfinite(t) || t < 0.0)
            return fail(
                fmt::format("GPU{} preflight returned invalid kernel time", worker.ordinal));
    }
    return {};
}

namespace {

// Pairs run.workers and run.devices by slot, so it must run after device facts are probed. The
// banner is written straight to stderr and flushed at once.
void write_banner(const MiningRun& run, const Cli& cli, const std::string& worker, bool color) {
    std::vector<BannerGpu> gpus;
    for (std::size_t slot = 0; slot < run.workers.size(); ++slot)
        gpus.push_back({run.workers[slot].ordinal, describe_device(run.devices[slot])});
    const std::string banner = format_banner(gpus, cli.rpc, worker, color);
    std::fwrite(banner.data(), 1, banner.size(), stderr);
    std::fflush(stderr);
}

} // namespace

std::size_t submission_worker_count(std::size_t selected_gpus) {
    // Capped at MAX_SUBMISSION_WORKERS: below the cap, 3 GPUs give 3 submission workers per lane;
    // any GPU count above the cap gives the cap.
    return std::min(selected_gpus, MAX_SUBMISSION_WORKERS);
}

Result<void> stop_gpu_workers(MiningRun& run) {
    for (GpuWorkerHandle& worker : run.workers) {
        // The stop job goes to each worker before any is joined, so all of them wind down in
        // parallel.
        if (worker.jobs.send(GpuJob::stop()) != SendStatus::Sent) {
            // A worker that is gone already has nothing to stop.
        }
        // The job sender is dropped as well, so a worker that missed the stop job sees its job
        // channel closed.
        worker.jobs.reset();
    }
    for (GpuWorkerHandle& worker : run.workers)
        if (worker.thread.joinable()) worker.thread.join();
    // Clearing leaves nothing for a later call to stop or join.
    run.workers.clear();
    return {};
}

Result<void> stop_pool_threads(MiningRun& run) {
    // The flag is set before the channels close, so a thread woken by a close already sees the
    // stop.
    run.pool_stop->store(true);
    // Closing the channels ends the pollers' and the workers' waits; each
    // lane's threads are joined poller first.
    for (auto& threads : run.pool_threads) {
        // A lane whose threads were never started, for example after a failed set-up, is skipped
        // here and in the join loop.
        if (!threads) continue;
        threads->poll_requests.reset();
        for (auto& queue : threads->submit_queues)
            queue.reset();
    }
    // Every lane is signalled before any is joined, so both lanes stop in parallel.
    for (auto& threads : run.pool_threads) {
        if (threads) threads->join();
        threads.reset();
    }
    return {};
}

Result<void> set_up_mining_run(MiningRun& run, const Cli& cli, const FeePolicy& policy, bool color,
                               LogLevel level, const RunOverrides& overrides) {
    run.settings = SchedulerSettings{cli.cuda_nonces_per_thread, cli.max_seconds,
                                     cli.hashrate_every, color, level};
    run.on_batch = overrides.on_batch;

    // 1-6: devices, tokens, worker label, lane endpoints.
    auto selection = select_devices(cli);
    if (!selection) return fail(std::move(selection.error()));
    auto token = operator_token(cli.key);
    if (!token) return fail(std::move(token.error()));
    // The token result holds an optional; whether it has a value only feeds the debug endpoints
    // line below.
    const bool auth_configured = token->has_value();
    const std::string worker = worker_label(*token);
    const auto submit_timeout = std::chrono::milliseconds(cli.vesk_submit_timeout_ms);
    LaneEndpoint developer = developer_lane_endpoint(policy, submit_timeout);
    // The override keeps the developer endpoint's bearer token and the submit timeout but takes
    // the given URL.
    if (overrides.developer_url)
        developer = make_lane_endpoint(*overrides.developer_url, "", developer.bearer_token,
                                       submit_timeout);
    const LaneEndpoint operator_endpoint =
        make_lane_endpoint(cli.rpc, cli.coinbase, *token, submit_timeout);
    // Checked after the endpoints are built, so a token error is reported first. Nothing has been
    // started yet, so this return needs no cleanup.
    if (selection->ordinals.empty()) return fail("at least one CUDA device is required");

    // 7-9: kernel tables, GPU workers, preflight.
    if (auto started = start_gpu_workers(run, selection->ordinals); !started) return started;
    if (auto checked = run_preflight(run, cli.cuda_nonces_per_thread); !checked) return checked;

    // 10: device facts and statistics entries.
    std::vector<std::uint32_t> ordinals;
    // run.devices is filled in the same order as run.workers, so slot i of each describes the same
    // GPU.
    for (const std::int32_t ordinal : selection->ordinals) {
        ordinals.push_back(static_cast<std::uint32_t>(ordinal));
        run.devices.push_back(probe_device(ordinal));
    }
    run.stats = make_gpu_stats_entries(ordinals);

    // 11-13: banner and start-up lines.
    if (level != LogLevel::Quiet) write_banner(run, cli, worker, color);
    // Counts the GPUs with readable telemetry, for the verbose start-up line only.
    if (level >= LogLevel::Verbose) {
        const auto with_telemetry = static_cast<std::size_t>(
            std::count_if(run.devices.begin(), run.devices.end(),
                          [](const auto& d) { return d.telemetry.has_value(); }));
        log_line(color, "INFO", LogColor::Dim,
                 startup_devices_text(selection->visible_devices, ordinals,
                                      cli.cuda_nonces_per_thread, with_telemetry));
    }
    if (level == LogLevel::Debug)
        log_line(color, "DEBUG", LogColor::Dim,
                 startup_endpoints_text(cli.rpc, developer.url, auth_configured));

    // 14: pool threads, operator lane first.
    const std::size_t k = submission_worker_count(ordinals.size());
    // One generation counter per lane. It is shared between that lane's pool threads and the lane
    // state built below, so both see the same job generation.
    std::array<std::shared_ptr<std::atomic<std::uint64_t>>, LANE_COUNT> generations = {
        std::make_shared<std::atomic<std::uint64_t>>(0),
        std::make_shared<std::atomic<std::uint64_t>>(0)};
    {
        // One event channel for both lanes. The receiver goes to the run; each lane's threads get
        // a copy of the sender.
        auto [events_tx, events_rx] = make_channel<PoolEvent>(std::nullopt);
        run.events = std::move(events_rx);
        const std::array<const LaneEndpoint*, LANE_COUNT> endpoints = {&operator_endpoint,
                                                                       &developer};
        // The operator lane starts first. If the developer lane then fails, the operator threads
        // are already stored in run.pool_threads for stop_pool_threads to stop.
        for (const Lane lane : {Lane::Operator, Lane::Developer}) {
            auto threads = start_lane_pool_threads(lane, *endpoints[lane_index(lane)], k, events_tx,
                                                   run.pool_stop, generations[lane_index(lane)]);
            if (!threads) return fail(std::move(threads.error()));
            run.pool_threads[lane_index(lane)] = std::move(*threads);
        }
        // events_tx goes here: the channel closes once every pool thread is gone.
    }

    // 15: nonce allocator.
    if (cli.mining_start_nonce) {
        auto start = parse_start_nonce(*cli.mining_start_nonce);
        if (!start) return fail(std::move(start.error()));
        run.allocator = NonceAllocator::legacy(*start);
    } else {
        auto domains = derive_domains(ordinals);
        if (!domains) return fail(std::move(domains.error()));
        run.allocator = NonceAllocator::domains(std::move(*domains));
    }
    run.allocator->log_mode(color, level);

    // 16: fee ledger, developer phase first.
    run.ledger = FeeLedger{};
    // A test quantum also resets the current phase's remainder to DEVELOPER_PHASE_QUANTA quanta.
    // The product is computed in 128 bits, so a large quantum cannot overflow.
    if (overrides.fee_quantum) {
        run.ledger.quantum = *overrides.fee_quantum;
        run.ledger.phase_remainder =
            static_cast<u128>(*overrides.fee_quantum) * DEVELOPER_PHASE_QUANTA;
    }

    // 17-18: lane states and the event view.
    const std::uint64_t in_flight_limit = 2 * k;
    // The operator lane long-polls only when its endpoint reuses share jobs, and otherwise waits
    // 0. The developer lane always gets the configured wait.
    run.lane(Lane::Operator) = make_lane_pool_state(
        operator_endpoint.reusable_share_endpoint, in_flight_limit, cli.vesk_max_job_age_seconds,
        operator_endpoint.reusable_share_endpoint ? cli.vesk_long_poll_wait_ms : 0,
        generations[lane_index(Lane::Operator)]);
    run.lane(Lane::Developer) = make_lane_pool_state(
        developer.reusable_share_endpoint, in_flight_limit, cli.vesk_max_job_age_seconds,
        cli.vesk_long_poll_wait_ms, generations[lane_index(Lane::Developer)]);
    run.view = make_pool_event_view(ordinals.size(), PoolClock::now());

    // 19.
    run.run_start = PoolClock::now();
    return {};
}

Result<void> shut_down_mining_run(MiningRun& run, Result<void> loop_outcome) {
    // Measured before anything is stopped, so shutdown time is not counted.
    const auto duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(PoolClock::now() - run.run_start);
    // Each stop step runs even if an earlier one failed; which error is returned is chosen only at
    // the end.
    Result<void> workers = stop_gpu_workers(run);
    Result<void> pool = stop_pool_threads(run);
    // Drained after the pool threads are joined, so no event can arrive later and the final report
    // sees every outcome.
    Result<void> events =
        process_pool_events(run.events, run.lane(Lane::Operator), run.lane(Lane::Developer),
                            run.view, run.settings.color, run.settings.level);
    const ReportContext context{
        run.ledger, run.lane(Lane::Operator), run.lane(Lane::Developer), run.stats,
        duration,   run.settings.color,       run.settings.level,        nullptr,
        true};
    // The final report is printed even when the loop failed.
    auto final_report = report(context, run.devices);
    // The first error in this order is returned and later ones are dropped. The report's error
    // counts only when all four succeeded.
    for (Result<void>* outcome : {&loop_outcome, &workers, &pool, &events})
        if (!*outcome) return *outcome;
    if (!final_report) return fail(std::move(final_report.error()));
    return {};
}

Result<void> run_pool_mining_with(const Cli& cli, const FeePolicy& policy, bool color,
                                  LogLevel level, const RunOverrides& overrides) {
    MiningRun run;
    // The results of the stop calls are discarded, so the set-up error is what the caller sees.
    if (auto ready = set_up_mining_run(run, cli, policy, color, level, overrides); !ready) {
        // Whatever was started stops again; a failed set-up prints no statistics.
        (void)stop_gpu_workers(run);
        (void)stop_pool_threads(run);
        return ready;
    }
    Result<void> outcome = run_scheduler(run);
    return shut_down_mining_run(run, std::move(outcome));
}

} // namespace zelk
