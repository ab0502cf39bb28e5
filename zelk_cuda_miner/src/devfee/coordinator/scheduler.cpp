#include "devfee/coordinator/scheduler.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devfee/coordinator/batch_sizing.hpp"
#include "devfee/coordinator/candidate_dispatch.hpp"
#include "devfee/coordinator/lane_readiness.hpp"
#include "devfee/coordinator/round_plan.hpp"
#include "devfee/support/shutdown.hpp"
#include "devfee/work/work_evaluation.hpp"

namespace zelk {
namespace {

// The due lane's job as a round mines it: copied at round construction so that
// a job installed or retired during the round does not change what the round's
// candidates are checked against.
struct RoundJob {
    Lane lane = Lane::Operator;
    std::string template_id;
    std::array<std::uint8_t, POW_FIELDS_BYTES> pow_fields{};
    WorkWords words{};
    std::array<std::uint8_t, TARGET_BYTES> target{};
    JobKind kind = JobKind::SingleUseCapability;
    std::uint64_t generation = 0;
    PoolClock::time_point expiry{};
};

// One GPU's part of a round.
struct RoundEntry {
    std::size_t slot = 0;
    NonceBatch batch;
};

// A successful result kept for candidate selection.
struct RetainedResult {
    RoundEntry entry;
    ZelkCudaResult result{};
};

bool is_reusable(const LanePoolState& lane) {
    return lane.job && job_kind(lane, lane.active_template) == JobKind::ReusableShareJob;
}

std::uint64_t whole_seconds(PoolClock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s <= 0 ? 0 : static_cast<std::uint64_t>(s);
}

class Scheduler {
public:
    explicit Scheduler(MiningRun& run)
        : run_(run), settings_(run.settings),
          bounds_(batch_bounds(run.settings.nonces_per_thread)) {}

    Result<void> run() {
        auto first = take_snapshot(run_.ledger, run_.stats, uptime());
        if (!first) return fail(std::move(first.error()));
        snapshot_ = std::move(*first);
        last_report_ = PoolClock::now();

        while (true) {
            if (auto handled = pool_events(); !handled) return handled;
            if (shutdown_requested.load()) {
                log_at(settings_.color, settings_.level, LogLevel::Normal, "INFO", LogColor::Yellow,
                       "shutdown requested");
                return {};
            }
            if (settings_.max_seconds != 0 &&
                whole_seconds(PoolClock::now() - run_.run_start) >= settings_.max_seconds) {
                log_at(settings_.color, settings_.level, LogLevel::Normal, "INFO", LogColor::Dim,
                       "wall-clock limit reached");
                return {};
            }
            if (settings_.hashrate_every != 0 &&
                whole_seconds(PoolClock::now() - last_report_) >= settings_.hashrate_every) {
                if (auto reported = periodic_report(); !reported) return reported;
            }
            if (auto requested = request_templates(); !requested) return requested;

            const Lane due = run_.ledger.due_lane;
            const LanePoolState& due_state = run_.lane(due);
            if (!lane_ready(due_state, is_reusable(due_state), PoolClock::now())) {
                // Fail-closed: the GPUs wait for the due lane.
                std::this_thread::sleep_for(IDLE_WAIT);
                continue;
            }
            if (shutdown_requested.load()) continue;

            if (auto round = run_round(due); !round) return round;
        }
    }

private:
    std::chrono::nanoseconds uptime() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(PoolClock::now() -
                                                                    run_.run_start);
    }

    Result<void> pool_events() {
        if (auto handled = process_pool_events(run_.events, run_.lane(Lane::Operator),
                                               run_.lane(Lane::Developer), run_.view,
                                               settings_.color, settings_.level);
            !handled)
            return handled;
        tick_lanes(run_.lane(Lane::Operator), run_.lane(Lane::Developer), PoolClock::now(),
                   settings_.color, settings_.level);
        return {};
    }

    Result<void> periodic_report() {
        const ReportContext context{run_.ledger,
                                    run_.lane(Lane::Operator),
                                    run_.lane(Lane::Developer),
                                    run_.stats,
                                    uptime(),
                                    settings_.color,
                                    settings_.level,
                                    &snapshot_,
                                    false};
        auto next = report(context, run_.devices);
        if (!next) return fail(std::move(next.error()));
        snapshot_ = std::move(*next);
        last_report_ = PoolClock::now();
        return {};
    }

    Result<void> request_templates() {
        for (const Lane lane : {Lane::Operator, Lane::Developer}) {
            LanePoolState& state = run_.lane(lane);
            const auto request = template_request(state, run_.ledger.due_lane == lane,
                                                  is_reusable(state), PoolClock::now());
            if (!request) continue;
            auto& threads = run_.pool_threads[lane_index(lane)];
            if (!threads)
                return fail(fmt::format("{} template worker is stopped", lane_name(lane)));
            PollRequest message = *request;
            // A full one-slot channel means the poller still has a request to
            // answer: nothing more to send.
            if (threads->poll_requests.try_send(message) == SendStatus::Closed)
                return fail(
                    fmt::format("{} template worker stopped unexpectedly", lane_name(lane)));
            state.request_pending = true;
        }
        return {};
    }

    Result<void> run_round(Lane due) {
        LanePoolState& lane = run_.lane(due);

        // Construction.
        std::vector<std::uint64_t> batch_sizes;
        batch_sizes.reserve(run_.stats.size());
        for (const auto& entry : run_.stats)
            batch_sizes.push_back(entry.batch_size(due));
        const std::vector<std::uint64_t> shares =
            plan_round_shares(run_.ledger.phase_remainder, batch_sizes);
        if (std::all_of(shares.begin(), shares.end(), [](auto s) { return s == 0; }))
            return fail("multi-GPU scheduler produced an empty round");
        if (!lane.job) return fail("selected pool lane lost its active template");

        RoundJob job;
        job.lane = due;
        job.template_id = *lane.job;
        job.pow_fields = lane.active_template.pow_fields;
        job.words = lane.active_template.work_words;
        job.target = lane.active_template.difficulty_target;
        job.kind = job_kind(lane, lane.active_template);
        job.generation = lane.job_generation;
        job.expiry = lane.expiry;

        std::vector<RoundEntry> entries;
        for (std::size_t slot = 0; slot < shares.size(); ++slot) {
            if (shares[slot] == 0) continue;
            auto batch = run_.allocator->allocate(slot, shares[slot]);
            if (!batch) return fail(std::move(batch.error()));
            entries.push_back({slot, *batch});
        }

        // Sending.
        std::optional<Error> send_error;
        std::size_t sent = 0;
        for (const RoundEntry& entry : entries) {
            if (entry.slot >= run_.workers.size()) {
                send_error = Error("CUDA worker index is out of range");
                break;
            }
            ZelkCudaJob record{};
            store_work_words(job.words, record);
            std::memcpy(record.target, job.target.data(), TARGET_BYTES);
            record.start_nonce_lo = lo64(entry.batch.start);
            record.start_nonce_hi = hi64(entry.batch.start);
            record.nonce_count = entry.batch.count;
            record.nonces_per_thread = std::max<std::uint32_t>(settings_.nonces_per_thread, 1);
            record.reserved = 0;
            record.generation = job.generation;
            if (run_.on_batch)
                run_.on_batch(RoundBatch{due, entry.slot, entry.batch, job.generation});
            GpuWorkerHandle& worker = run_.workers[entry.slot];
            if (worker.jobs.send(GpuJob::run(record)) != SendStatus::Sent) {
                send_error = Error(
                    fmt::format("CUDA worker for GPU{} stopped unexpectedly", worker.ordinal));
                break;
            }
            ++sent;
        }

        // Collecting, under one deadline for the whole round.
        const auto deadline = PoolClock::now() + ROUND_RESULT_DEADLINE;
        std::optional<Error> result_error;
        std::vector<RetainedResult> retained;
        retained.reserve(sent);
        for (std::size_t i = 0; i < sent; ++i) {
            const RoundEntry& entry = entries[i];
            GpuWorkerHandle& worker = run_.workers[entry.slot];
            auto received = worker.results.recv_until(deadline);
            std::optional<Error> failure;
            if (!received) {
                failure = Error(received.error() == RecvError::Closed
                                    ? fmt::format("CUDA worker for GPU{} stopped without a result",
                                                  worker.ordinal)
                                    : fmt::format("GPU{} did not return within {} seconds",
                                                  worker.ordinal, ROUND_RESULT_DEADLINE.count()));
            } else if (!*received) {
                failure = Error(
                    fmt::format("GPU{} search failed: {}", worker.ordinal, received->error()));
            } else if (auto accounted = account(due, entry, **received, retained); !accounted) {
                failure = std::move(accounted.error());
            }
            if (failure && !result_error) result_error = std::move(failure);
        }
        if (result_error) return fail(std::move(*result_error));
        if (send_error) return fail(std::move(*send_error));

        if (auto handled = pool_events(); !handled) return handled;
        return dispatch_shares(job, retained);
    }

    // The accounting of one successful result, in its order; the first
    // failing step ends it.
    Result<void> account(Lane lane, const RoundEntry& entry, const SearchOutcome& outcome,
                         std::vector<RetainedResult>& retained) {
        const std::uint64_t completed = entry.batch.count;
        if (completed == 0) return fail("completed nonce batch must be non-empty");
        if (auto credited = run_.ledger.credit_completed(lane, completed); !credited)
            return credited;
        const double kernel_ms = outcome.kernel_ms;
        if (auto recorded = record_gpu_result(run_.stats, entry.slot, completed, kernel_ms);
            !recorded)
            return recorded;
        std::uint64_t& batch = run_.stats[entry.slot].batch_size(lane);
        batch = next_batch_size(batch, kernel_ms, bounds_);

        const ZelkCudaResult& result = outcome.result;
        if (result.candidate_count > ZELK_CUDA_CANDIDATE_CAPACITY && result.overflow == 0)
            return fail("CUDA candidate buffer overflow flag missing");
        if (result.candidate_count > completed)
            return fail("CUDA returned more candidates than searched nonces");
        if (result.overflow != 0 && result.candidate_count <= ZELK_CUDA_CANDIDATE_CAPACITY)
            return fail("CUDA reported a spurious candidate overflow");
        retained.push_back({entry, result});
        return {};
    }

    Result<void> dispatch_shares(const RoundJob& job, const std::vector<RetainedResult>& retained) {
        LanePoolState& lane = run_.lane(job.lane);
        const bool reusable = job.kind == JobKind::ReusableShareJob;
        std::vector<const ZelkCudaResult*> results;
        results.reserve(retained.size());
        for (const auto& r : retained)
            results.push_back(&r.result);
        const std::uint64_t total = candidate_total(results);
        std::uint64_t& suppressed = reusable ? lane.counters.reusable_share_suppressed
                                             : lane.counters.single_use_suppressed;

        const bool same_job = lane.job && *lane.job == job.template_id &&
                              lane.job_generation == job.generation &&
                              PoolClock::now() < lane.expiry;
        if (!same_job) {
            saturating_add(suppressed, total);
            return {};
        }

        const std::uint64_t capacity = share_capacity(lane, reusable, total);
        const auto kept = rank_candidates(results, static_cast<std::size_t>(capacity));
        std::uint64_t admitted = 0;
        auto& threads = run_.pool_threads[lane_index(job.lane)];
        for (const CandidateRef& ref : kept) {
            const RetainedResult& source = retained[ref.result];
            const ZelkCudaCandidate& candidate = source.result.candidates[ref.candidate];
            auto checked =
                check_candidate(candidate, job.pow_fields, job.words, job.generation,
                                source.entry.batch.start, source.entry.batch.count, job.target);
            if (!checked) return fail(std::move(checked.error()));

            SubmitRequest request;
            request.deadline = job.expiry;
            request.nonce = checked->nonce;
            request.template_id = job.template_id;
            request.generation = job.generation;
            request.gpu = run_.workers[source.entry.slot].ordinal;
            request.reusable = reusable;

            if (!threads || threads->submit_queues.empty())
                return fail(fmt::format("{} submission workers are stopped", lane_name(job.lane)));
            const OfferResult offer =
                offer_share(threads->submit_queues, lane.submit_cursor, request);
            if (offer.outcome == OfferOutcome::Closed)
                return fail(
                    fmt::format("{} submission worker stopped unexpectedly", lane_name(job.lane)));
            if (offer.outcome == OfferOutcome::NoWorkers)
                return fail(fmt::format("{} submission workers are stopped", lane_name(job.lane)));
            if (offer.outcome == OfferOutcome::AllFull) {
                saturating_add(lane.counters.queue_dropped);
                log_debug(settings_.color, settings_.level, LogColor::Yellow,
                          fmt::format("{} submission queue saturated{}generation {}{}pending {}",
                                      lane_name(job.lane), SEP, job.generation, SEP,
                                      lane.in_flight));
                break;
            }
            lane.submit_cursor = (offer.worker + 1) % threads->submit_queues.size();
            saturating_add(lane.in_flight);
            ++admitted;
            if (!reusable) remember_consumed_template(lane, job.template_id);
        }
        saturating_add(suppressed, unsubmitted_candidates(reusable, total, admitted));

        const bool overflowed = std::any_of(retained.begin(), retained.end(),
                                            [](const auto& r) { return r.result.overflow != 0; });
        if (settings_.level == LogLevel::Debug && admitted > 0 && overflowed) {
            log_line(settings_.color, "DEBUG", LogColor::Dim,
                     fmt::format("{} {} produced {} candidates{}generation {}{}admitted {}",
                                 lane_name(job.lane), job_kind_name(job.kind), total, SEP,
                                 job.generation, SEP, admitted));
        }
        return {};
    }

    MiningRun& run_;
    const SchedulerSettings settings_;
    const BatchBounds bounds_;
    StatsSnapshot snapshot_;
    PoolClock::time_point last_report_{};
};

} // namespace

Result<void> run_scheduler(MiningRun& run) { return Scheduler(run).run(); }

} // namespace zelk
