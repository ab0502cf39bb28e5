/*
 * Runs the mining loop over a run's books. Each pass handles queued pool events, stop and reload
 * requests, the time limit and periodic reports. It then asks both lanes for templates, checks GPU
 * heat and readmits quarantined GPUs. When the ledger's due lane has a usable job, it runs one
 * round on that lane. A round splits the phase's remaining nonces across the mining GPUs, sends
 * each a search job and collects every result under one deadline. It then credits the ledger,
 * resizes batches, and checks the candidates and offers them to the lane's submission queues. When
 * no round can run, the loop publishes Paused or WaitingForDueLane and sleeps until an event or a
 * timed change.
 */
#include "devfee/coordinator/scheduler.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devfee/coordinator/batch_sizing.hpp"
#include "devfee/coordinator/candidate_dispatch.hpp"
#include "devfee/coordinator/config_reload.hpp"
#include "devfee/coordinator/gpu_health.hpp"
#include "devfee/coordinator/known_answer_probe.hpp"
#include "devfee/coordinator/lane_readiness.hpp"
#include "devfee/coordinator/per_gpu_values.hpp"
#include "devfee/coordinator/round_plan.hpp"
#include "devfee/gpu/search_launch.hpp"
#include "devfee/work/work_evaluation.hpp"
#include "saturating.hpp"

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
    // Compared again in dispatch_shares: if the lane's generation has moved on by then, the
    // round's candidates are counted as suppressed instead of submitted.
    std::uint64_t generation = 0;
    // Becomes each submitted share's deadline; once it passes, dispatch_shares treats the job as
    // gone.
    PoolClock::time_point expiry{};
    std::size_t pool = 0; // the lane's pool that issued the template: its shares go there
};

// One GPU's part of a round.
struct RoundEntry {
    std::size_t slot = 0;
    NonceBatch batch;
};

// A successful result kept for candidate selection.
struct RetainedResult {
    // The entry is kept with the result, so each candidate can be checked against its batch's
    // nonce range and traced back to its GPU.
    RoundEntry entry;
    ZelkCudaResult result{};
};

// duration_cast rounds toward zero, so 2.9 s gives 2. A zero or negative duration gives 0.
std::uint64_t whole_seconds(PoolClock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s <= 0 ? 0 : static_cast<std::uint64_t>(s);
}

} // namespace

class Scheduler {
public:
    // rig_ is declared first, so it is moved in before books_ and settings_ bind to rig_.books and
    // rig_.config.
    explicit Scheduler(SchedulerRig rig)
        : rig_(std::move(rig)), books_(rig_.books), settings_(rig_.config) {
        // Books made without set-up's health records: every GPU mines.
        if (books_.health.size() < books_.stats.size()) books_.health.resize(books_.stats.size());
        // Each GPU's nonces per thread and the batch bounds they give. Set-up
        // has checked the list against the GPUs; a list that does not fit
        // (books made without set-up) serves every GPU with its first value.
        const std::span<const std::uint32_t> list = settings_.nonces_per_thread;
        for (std::size_t slot = 0; slot < books_.stats.size(); ++slot) {
            // With 3 GPUs: the list {2,4,8} is used slot by slot, {4} or {2,4} give every GPU its
            // first value, and an empty list gives 1.
            const std::uint32_t n = list.empty()                         ? 1
                                    : list.size() == books_.stats.size() ? list[slot]
                                                                         : list.front();
            nonces_per_thread_.push_back(n);
            bounds_.push_back(batch_bounds(n));
        }
    }

    Result<void> run() {
        // The first snapshot is the baseline that each periodic report is measured against.
        snapshot_ = ZELK_TRY(take_snapshot(books_.ledger, books_.stats, uptime()));
        last_report_ = PoolClock::now();

        while (true) {
            // Events are handled first, so the stop check, lane readiness and the round all see
            // the latest pool state.
            ZELK_TRY(pool_events());
            if (stop_requested()) {
                settings_.console.at(LogLevel::Normal, "INFO", LogColor::Yellow,
                                     "shutdown requested");
                return rig_.publish(RunState::Stopping, true);
            }
            reload_if_asked();
            // A max_seconds of 0 means no limit. With 60, the loop stops on the first pass once 60
            // whole seconds have passed since the run started.
            if (settings_.max_seconds != 0 &&
                whole_seconds(PoolClock::now() - books_.run_start) >= settings_.max_seconds) {
                settings_.console.at(LogLevel::Normal, "INFO", LogColor::Dim,
                                     "wall-clock limit reached");
                rig_.outside.stop.request_stop(); // a signal from now on insists
                // The internal stop reaches the run's own threads, not just this loop.
                rig_.stop.request_stop();
                return rig_.publish(RunState::Stopping, true);
            }
            if (settings_.hashrate_every != 0 &&
                whole_seconds(PoolClock::now() - last_report_) >= settings_.hashrate_every)
                ZELK_TRY(periodic_report());
            // Requests go out before the readiness check, so a due lane without a job already has
            // a request in flight when the loop starts waiting.
            ZELK_TRY(request_templates());
            check_heat();
            readmit_due_gpus();
            if (!any_gpu_mining()) {
                // Quarantined and hung GPUs alone: the run ends with the last
                // GPU error; a GPU paused for heat comes back, so the run waits.
                if (!any_gpu_paused())
                    return fail(last_gpu_error_ ? std::move(*last_gpu_error_)
                                                : Error("no GPU is left mining"));
                ZELK_TRY(rig_.publish(RunState::Paused, false));
                wait_for_change();
                continue;
            }

            // The ledger alone picks the lane; a round never falls back to the other lane's job.
            const Lane due = books_.ledger.due_lane;
            const LanePoolState& due_state = books_.lane(due);
            if (!lane_ready(due_state, has_reusable_job(due_state), PoolClock::now())) {
                // Fail-closed: the GPUs wait for the due lane.
                note_waiting(due, due_state);
                ZELK_TRY(rig_.publish(RunState::WaitingForDueLane, false));
                wait_for_change();
                continue;
            }
            // A stop asked for during this pass goes back to the top of the loop, which publishes
            // Stopping and returns.
            if (stop_requested()) continue;

            ZELK_TRY(rig_.publish(RunState::Mining, false));
            books_.wait_notice.working(due);
            ZELK_TRY(run_round(due));
        }
    }

private:
    // After a few seconds without work, say why at the normal level.
    void note_waiting(Lane due, const LanePoolState& state) {
        if (const auto line = books_.wait_notice.waiting(due, PoolClock::now(), state.status(),
                                                         state.last_poll_failure(),
                                                         books_.pool_hosts[lane_index(due)]))
            settings_.console.at(LogLevel::Normal, "WARN", LogColor::Yellow, *line);
    }

    // A configuration reload asked for since the last round (SIGHUP): the
    // file read again, its live values applied, at most one WARN line for the
    // keys that need a restart. A file with an error, or a live value that
    // cannot be applied, changes nothing.
    void reload_if_asked() {
        // Without a reload counter, reload requests are never looked at.
        if (rig_.reloads == nullptr) return;
        const std::uint64_t asked = rig_.reloads->count();
        // Requests are counted rather than queued, so several signals between two passes lead to a
        // single reload.
        if (asked == reloads_handled_) return;
        reloads_handled_ = asked;
        ConfigReload& reload = settings_.reload;
        const Console& console = settings_.console;
        if (!reload.reread) {
            console.at(LogLevel::Quiet, "WARN", LogColor::Yellow,
                       fmt::format("SIGHUP{}no configuration file to reload (--config){}"
                                   "nothing changed",
                                   SEP, SEP));
            return;
        }
        Result<Cli> next = reload.reread();
        const ConfigChanges changes =
            next ? config_changes(reload.running, *next) : ConfigChanges{};
        Result<void> applied =
            next ? apply_live_values(changes, *next) : fail(std::move(next.error()));
        if (!applied) {
            console.at(LogLevel::Quiet, "WARN", LogColor::Red,
                       fmt::format("configuration reload refused{}{}{}the running "
                                   "configuration stays",
                                   SEP, applied.error().full_text(), SEP));
            return;
        }
        // The running configuration is updated only after everything was applied, so the next
        // reload is compared with the values now in force.
        reload.running = with_live_values(std::move(reload.running), *next);
        settings_.console.at(LogLevel::Normal, "INFO", LogColor::Green,
                             reload_applied_line(changes));
        if (!changes.restart.empty())
            settings_.console.at(LogLevel::Quiet, "WARN", LogColor::Yellow,
                                 reload_restart_line(changes));
    }

    // Everything that can fail first (the heat limits against the GPUs, then
    // the new pools, which take over once started); the rest cannot fail.
    Result<void> apply_live_values(const ConfigChanges& changes, const Cli& next) {
        std::vector<std::optional<HeatLimit>> limits;
        if (changes.heat) {
            // A limit is computed for every GPU. An error in the limit values refuses the whole
            // reload before anything changes.
            limits = ZELK_TRY(heat_limits(next.temp_limit, next.temp_resume, books_.health.size()));
            for (std::size_t slot = 0; slot < limits.size(); ++slot) {
                // Only GPUs that get a limit now and had none are checked for a readable
                // temperature.
                if (!limits[slot] || books_.health[slot].heat) continue;
                // A limit that cannot be enforced must not look enforced.
                std::optional<std::uint32_t> celsius;
                if (slot < books_.devices.size() && books_.devices[slot].telemetry)
                    celsius = read_temperature(*books_.devices[slot].telemetry);
                if (!celsius)
                    return fail(fmt::format("GPU{}: its temperature cannot be read, so "
                                            "--temp-limit cannot be enforced",
                                            books_.stats[slot].ordinal));
            }
        }
        if (changes.pools) {
            if (!rig_.replace_operator_pools) return fail("operator pools cannot be replaced");
            // A copy of the running settings with the new pool values; settings_ itself is not
            // changed here.
            RunConfig pools = settings_;
            pools.rpc = next.rpc;
            pools.rpc_backups = next.rpc_backup;
            pools.key = next.key;
            pools.coinbase = next.coinbase;
            pools.pool_settings = next.pool_settings;
            // Runs before the heat limits and log level are applied, so a failed replacement
            // leaves both as they were.
            ZELK_TRY(rig_.replace_operator_pools(pools));
        }
        if (changes.heat) {
            for (std::size_t slot = 0; slot < limits.size(); ++slot)
                set_heat_limit(books_.health[slot], limits[slot]);
            next_heat_check_ = PoolClock::now(); // read at once under the new limits
        }
        if (changes.log_level) settings_.console.level = next.log_level;
        return {};
    }

    // A stop asked for from outside becomes the stop of every thread.
    bool stop_requested() {
        // Once set, the internal stop stays set, so later passes see it even if nothing outside
        // asks again.
        if (rig_.outside.stop.stop_requested()) rig_.stop.request_stop();
        return rig_.stop.stop_requested();
    }

    // Waits until a pool event is queued, a stop is asked for, or the next
    // moment at which time alone changes what the loop does.
    void wait_for_change() {
        const auto now = PoolClock::now();
        // IDLE_WAIT_LIMIT bounds the wait even when nothing is scheduled.
        auto until = now + IDLE_WAIT_LIMIT;
        auto consider = [&](std::optional<PoolClock::time_point> t) {
            // Times that have already passed, or lie beyond the current bound, do not shorten the
            // wait.
            if (t && *t > now && *t < until) until = *t;
        };
        for (const Lane lane : {Lane::Operator, Lane::Developer}) {
            const LanePoolState& state = books_.lane(lane);
            consider(state.request_not_before());
            // A lane without a job has no expiry or refresh time to wait for, only its next
            // allowed request.
            if (!state.job()) continue;
            consider(state.expiry());
            consider(state.refresh_at());
        }
        if (settings_.hashrate_every != 0)
            consider(last_report_ + std::chrono::seconds(settings_.hashrate_every));
        if (settings_.max_seconds != 0)
            consider(books_.run_start + std::chrono::seconds(settings_.max_seconds));
        consider(next_probe_at(books_.view.operator_pools));
        if (heat_protection()) consider(next_heat_check_);
        for (const GpuHealth& health : books_.health)
            if (health.quarantined) consider(health.readmission_at);
        // The outside stop token ends the wait as soon as a signal asks for a stop.
        rig_.events.wait_until(until, rig_.outside.stop.get_token());
    }

    std::chrono::nanoseconds uptime() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(PoolClock::now() -
                                                                    books_.run_start);
    }

    Result<void> pool_events() {
        ZELK_TRY(process_pool_events(rig_.events, books_.lane(Lane::Operator),
                                     books_.lane(Lane::Developer), books_.view, settings_.console));
        // Ticked after the events, so time-based lane changes act on the state those events
        // produced.
        tick_lanes(books_.lane(Lane::Operator), books_.lane(Lane::Developer), PoolClock::now(),
                   settings_.console);
        return {};
    }

    Result<void> periodic_report() {
        snapshot_ = ZELK_TRY(
            report(books_.report_context(uptime(), settings_.console, &snapshot_), books_.devices));
        // The clock restarts only after a successful report; a failed report ends the loop through
        // the error.
        last_report_ = PoolClock::now();
        return {};
    }

    Result<void> request_templates() {
        for (const Lane lane : {Lane::Operator, Lane::Developer}) {
            LanePoolState& state = books_.lane(lane);
            const auto request = template_request(state, books_.ledger.due_lane == lane,
                                                  has_reusable_job(state), PoolClock::now());
            if (!request) continue;
            ZELK_TRY(send_poll_request(lane, books_.active_pool(lane), *request));
            // Noted only after the send succeeded. A full channel also counts as sent, because the
            // poller still holds a request.
            state.note_request_sent();
        }
        // While on a backup, the operator lane asks its primary now and then
        // (the failover's probe schedule); the primary's answer moves it back.
        if (take_due_probe(books_.view.operator_pools, PoolClock::now()))
            ZELK_TRY(send_poll_request(Lane::Operator, books_.view.operator_pools.first(),
                                       PollRequest{}));
        return {};
    }

    // Hands a template request to the poller of pool `pool` of the lane.
    Result<void> send_poll_request(Lane lane, std::size_t pool, PollRequest message) {
        LanePoolThreads* threads = rig_.pool_threads(lane, pool);
        if (!threads) return fail(fmt::format("{} template worker is stopped", lane_name(lane)));
        // A full one-slot channel means the poller still has a request to
        // answer: nothing more to send.
        if (threads->poll_requests.try_send(message) == SendStatus::Closed)
            return fail(fmt::format("{} template worker stopped unexpectedly", lane_name(lane)));
        return {};
    }

    Result<void> run_round(Lane due) {
        const LanePoolState& lane = books_.lane(due);

        // Construction.
        std::vector<std::uint64_t> batch_sizes;
        batch_sizes.reserve(books_.stats.size());
        for (std::size_t slot = 0; slot < books_.stats.size(); ++slot)
            batch_sizes.push_back(gpu_mining(slot) ? books_.stats[slot].batch_size(due) : 0);
        const std::vector<std::uint64_t> shares =
            plan_round_shares(books_.ledger.phase_remainder, batch_sizes);
        if (std::all_of(shares.begin(), shares.end(), [](auto s) { return s == 0; }))
            return fail("multi-GPU scheduler produced an empty round");
        if (!lane.job()) return fail("selected pool lane lost its active template");

        RoundJob job;
        job.lane = due;
        job.template_id = *lane.job();
        job.pow_fields = lane.active_template().pow_fields;
        job.words = lane.active_template().work_words;
        job.target = lane.active_template().difficulty_target;
        job.kind = job_kind(lane, lane.active_template());
        job.generation = lane.job_generation();
        job.expiry = lane.expiry();
        job.pool = books_.active_pool(due);

        std::vector<RoundEntry> entries;
        for (std::size_t slot = 0; slot < shares.size(); ++slot) {
            if (shares[slot] == 0) continue;
            // Each GPU with a nonzero share gets its own batch from the allocator; an allocation
            // error ends the round before anything is sent.
            entries.push_back({slot, ZELK_TRY(books_.allocator->allocate(slot, shares[slot]))});
        }

        // Sending.
        std::optional<Error> send_error;
        std::size_t sent = 0;
        for (const RoundEntry& entry : entries) {
            // Guards against the books having more GPU slots than there are workers.
            if (entry.slot >= rig_.workers.size()) {
                send_error = Error("CUDA worker index is out of range");
                break;
            }
            const ZelkCudaJob record =
                make_search_job(job.words, TargetView(job.target), entry.batch.start,
                                entry.batch.count, nonces_per_thread_[entry.slot], job.generation);
            // The batch hook sees each batch just before it is sent.
            if (settings_.on_batch)
                settings_.on_batch(RoundBatch{due, entry.slot, entry.batch, job.generation,
                                              nonces_per_thread_[entry.slot]});
            GpuWorkerHandle& worker = rig_.workers[entry.slot];
            // Sending stops at the first failure. The jobs already sent are still collected below
            // before the error is returned, so no result is left waiting in a worker's channel.
            if (worker.jobs.send(GpuJob::run(record)) != SendStatus::Sent) {
                send_error = Error(
                    fmt::format("CUDA worker for GPU{} stopped unexpectedly", worker.ordinal));
                break;
            }
            ++sent;
        }

        // Collecting, under one deadline for the whole round.
        const double probability = target_probability(TargetView(job.target));
        // One deadline for the whole round, so the slowest GPU sets how long collection takes.
        const auto deadline = PoolClock::now() + settings_.round_deadline;
        std::optional<Error> result_error;
        std::vector<RetainedResult> retained;
        retained.reserve(sent);
        // Only the first sent entries had jobs; entries[i] matches them because sending stops at
        // the first failure.
        for (std::size_t i = 0; i < sent; ++i) {
            const RoundEntry& entry = entries[i];
            GpuWorkerHandle& worker = rig_.workers[entry.slot];
            auto received = receive_batch_outcome(worker.results, worker.ordinal, deadline,
                                                  settings_.round_deadline);
            // Under the quarantine policy a failed receive sets the GPU aside. A missed deadline
            // also marks it hung, because its batch may still be running.
            if (!received && quarantine()) {
                set_aside(entry.slot, std::move(received.error().error),
                          received.error().kind == BatchFailureKind::DeadlineMissed);
                continue;
            }
            // Without quarantine, failures are kept and collection goes on, so every sent batch is
            // still read.
            Result<void> accounted = received
                                         ? account(due, entry, *received, probability, retained)
                                         : fail(std::move(received.error().error));
            if (!accounted && quarantine()) {
                // The batch's result failed its checks: this GPU's, not the round's.
                std::erase_if(retained, [&](const auto& r) { return r.entry.slot == entry.slot; });
                set_aside(entry.slot, std::move(accounted.error()), false);
                continue;
            }
            // Only the first error is kept; later failures are still drained but not reported.
            if (!accounted && !result_error) result_error = std::move(accounted.error());
        }
        // A result error takes precedence over a send error.
        if (result_error) return fail(std::move(*result_error));
        if (send_error) return fail(std::move(*send_error));

        // Events are taken in before dispatch, so a job replaced during the round is noticed by
        // the same-job check.
        ZELK_TRY(pool_events());
        return dispatch_shares(job, retained);
    }

    // The accounting of one successful result, in its order; the first
    // failing step ends it.
    Result<void> account(Lane lane, const RoundEntry& entry, const SearchOutcome& outcome,
                         double probability, std::vector<RetainedResult>& retained) {
        const std::uint64_t completed = entry.batch.count;
        // Credited before the result is checked, so searched nonces count toward the ledger even
        // if the result then fails its checks.
        if (completed == 0) return fail("completed nonce batch must be non-empty");
        ZELK_TRY(books_.ledger.credit_completed(lane, completed));
        const double kernel_ms = outcome.kernel_ms;
        ZELK_TRY(record_gpu_result(books_.stats, entry.slot, completed, kernel_ms));
        std::uint64_t& batch = books_.stats[entry.slot].batch_size(lane);
        const BatchBounds& bounds = bounds_[entry.slot];
        // The next size comes from the measured kernel time, is rounded to whole waves of this
        // GPU's threads and stays within its bounds. The current size is passed as well.
        batch = whole_waves(next_batch_size(batch, kernel_ms, bounds),
                            wave_nonces(outcome.wave_threads, nonces_per_thread_[entry.slot]),
                            bounds, batch);

        // A candidate count or overflow that does not fit the batch fails here, before the result
        // is kept for dispatch.
        ZELK_TRY(check_search_result(outcome.result, completed));
        saturating_add(books_.stats[entry.slot].candidates, outcome.result.candidate_count);
        note_candidate_yield(lane, entry.slot, completed, probability,
                             outcome.result.candidate_count);
        retained.push_back({entry, outcome.result});
        return {};
    }

    // Expected vs observed candidates; a GPU that finds implausibly few is
    // said at the normal level (once an hour at most).
    void note_candidate_yield(Lane lane, std::size_t slot, std::uint64_t completed,
                              double probability, std::uint64_t observed) {
        GpuStatsEntry& entry = books_.stats[slot];
        record_candidate_yield(entry, lane, completed, probability, observed);
        if (const auto line = few_candidates_warning(entry, PoolClock::now()))
            settings_.console.at(LogLevel::Normal, "WARN", LogColor::Yellow, *line);
    }

    Result<void> dispatch_shares(const RoundJob& job, const std::vector<RetainedResult>& retained) {
        LanePoolState& lane = books_.lane(job.lane);
        const bool reusable = job.kind == JobKind::ReusableShareJob;
        std::vector<const ZelkCudaResult*> results;
        results.reserve(retained.size());
        for (const auto& r : retained)
            results.push_back(&r.result);
        // Totals across all results; any candidate not submitted is counted as suppressed from
        // this total.
        const std::uint64_t total = candidate_total(results);
        const ShareCount suppressed =
            reusable ? ShareCount::ReusableShareSuppressed : ShareCount::SingleUseSuppressed;

        // A job counts as the same only if its id and generation still match and it has not
        // expired. Otherwise every candidate of the round is suppressed.
        const bool same_job = lane.job() && *lane.job() == job.template_id &&
                              lane.job_generation() == job.generation &&
                              PoolClock::now() < lane.expiry();
        if (!same_job) {
            lane.count(suppressed, total);
            return {};
        }

        const std::uint64_t capacity = share_capacity(lane, reusable, total);
        // At most capacity candidates are kept, in the order rank_candidates returns.
        const auto kept = rank_candidates(results, static_cast<std::size_t>(capacity));
        std::uint64_t admitted = 0;
        LanePoolThreads* threads = rig_.pool_threads(job.lane, job.pool);
        for (const CandidateRef& ref : kept) {
            const RetainedResult& source = retained[ref.result];
            // A GPU set aside in this round submits nothing more of it.
            if (!gpu_mining(source.entry.slot) && books_.health[source.entry.slot].quarantined)
                continue;
            const ZelkCudaCandidate& candidate = source.result.candidates[ref.candidate];
            auto verdict =
                check_candidate(candidate, job.pow_fields, job.words, job.generation,
                                source.entry.batch.start, source.entry.batch.count, job.target);
            // Under quarantine a candidate that fails its check sets its GPU aside; without
            // quarantine the error ends the run on the next line.
            if (!verdict && quarantine()) {
                set_aside(source.entry.slot, std::move(verdict.error()), false);
                continue;
            }
            const auto checked = ZELK_TRY(std::move(verdict));

            SubmitRequest request;
            request.deadline = job.expiry;
            request.nonce = checked.nonce;
            request.template_id = job.template_id;
            request.generation = job.generation;
            request.gpu = rig_.workers[source.entry.slot].ordinal;
            request.reusable = reusable;

            // Checked per candidate, so a round with nothing to submit does not fail on stopped
            // submission workers.
            if (!threads || threads->submit_queues.empty())
                return fail(fmt::format("{} submission workers are stopped", lane_name(job.lane)));
            const OfferResult offer =
                offer_share(threads->submit_queues, lane.submit_cursor(), request);
            if (offer.outcome == OfferOutcome::Closed)
                return fail(
                    fmt::format("{} submission worker stopped unexpectedly", lane_name(job.lane)));
            if (offer.outcome == OfferOutcome::NoWorkers)
                return fail(fmt::format("{} submission workers are stopped", lane_name(job.lane)));
            // When every queue is full, offering stops. The candidates left over are counted as
            // suppressed below through unsubmitted_candidates.
            if (offer.outcome == OfferOutcome::AllFull) {
                lane.count(ShareCount::QueueDropped);
                settings_.console.debug(
                    LogColor::Yellow,
                    fmt::format("{} submission queue saturated{}generation {}{}pending {}",
                                lane_name(job.lane), SEP, job.generation, SEP, lane.in_flight()));
                break;
            }
            lane.note_share_queued(job.template_id, reusable, offer.worker,
                                   threads->submit_queues.size());
            saturating_add(books_.stats[source.entry.slot].candidates_submitted);
            ++admitted;
        }
        lane.count(suppressed, unsubmitted_candidates(reusable, total, admitted));

        const bool overflowed = std::any_of(retained.begin(), retained.end(),
                                            [](const auto& r) { return r.result.overflow != 0; });
        // Logged only at debug level when at least one share was admitted and some GPU's candidate
        // buffer overflowed.
        if (settings_.console.level == LogLevel::Debug && admitted > 0 && overflowed) {
            settings_.console.line(
                "DEBUG", LogColor::Dim,
                fmt::format("{} {} produced {} candidates{}generation {}{}admitted {}",
                            lane_name(job.lane), job_kind_name(job.kind), total, SEP,
                            job.generation, SEP, admitted));
        }
        return {};
    }

    bool quarantine() const { return settings_.gpu_fault == GpuFaultPolicy::Quarantine; }
    bool gpu_mining(std::size_t slot) const {
        // A slot with no health record counts as mining.
        return slot >= books_.health.size() || books_.health[slot].mining();
    }
    bool any_gpu_mining() const {
        for (std::size_t slot = 0; slot < books_.stats.size(); ++slot)
            if (gpu_mining(slot)) return true;
        return false;
    }
    bool any_gpu_paused() const {
        return std::any_of(books_.health.begin(), books_.health.end(),
                           [](const GpuHealth& h) { return h.state() == GpuState::Paused; });
    }
    bool heat_protection() const {
        return std::any_of(books_.health.begin(), books_.health.end(),
                           [](const GpuHealth& h) { return h.heat.has_value(); });
    }

    // Reads the temperature of every GPU under heat protection, once per
    // HEAT_CHECK_INTERVAL, and pauses or resumes it; a GPU whose readings keep
    // failing is paused too (check_temperature).
    void check_heat() {
        if (!heat_protection()) return;
        const auto now = PoolClock::now();
        if (now < next_heat_check_) return;
        // The next check is scheduled before the readings, so a slow read does not bring the
        // following check forward.
        next_heat_check_ = now + HEAT_CHECK_INTERVAL;
        for (std::size_t slot = 0; slot < books_.health.size(); ++slot) {
            GpuHealth& health = books_.health[slot];
            // Only GPUs with a limit and a device record are read.
            if (!health.heat || slot >= books_.devices.size()) continue;
            const auto& telemetry = books_.devices[slot].telemetry;
            // Without telemetry the reading is empty, which check_temperature treats as a failed
            // reading.
            const auto celsius = telemetry ? read_temperature(*telemetry) : std::nullopt;
            for (const HeatLine& line :
                 check_temperature(health, books_.stats[slot].ordinal, celsius, now))
                settings_.console.at(LogLevel::Normal, line.warning ? "WARN" : "INFO",
                                     line.warning ? LogColor::Yellow : LogColor::Green, line.text);
        }
    }

    // Takes a GPU out of the rounds after a fault (--gpu-fault quarantine).
    // A GPU that missed the deadline may still be running its batch: it is
    // "hung" until a late answer shows up, and its worker is not sent anything.
    void set_aside(std::size_t slot, Error error, bool missed_deadline) {
        GpuHealth& health = books_.health[slot];
        health.quarantined = true;
        // Hung stays set until a late answer arrives, even if the GPU is set aside again for
        // another reason.
        health.hung = health.hung || missed_deadline;
        ++health.quarantines;
        health.quarantine_reason = error.full_text();
        // The cool-off is derived from how many times this GPU has been quarantined.
        health.cool_off = cool_off_for(health.quarantines, settings_.first_cool_off);
        health.readmission_at = PoolClock::now() + health.cool_off;
        settings_.console.at(LogLevel::Normal, "WARN", LogColor::Red,
                             fmt::format("GPU{} quarantined{}{}{}probe in {} s",
                                         books_.stats[slot].ordinal, SEP, health.quarantine_reason,
                                         SEP, health.cool_off.count()));
        last_gpu_error_ = std::move(error);
    }

    // After its cool-off, a quarantined GPU mines again only if a known-answer
    // probe on it passes; otherwise its next cool-off is twice as long.
    void readmit_due_gpus() {
        const auto now = PoolClock::now();
        for (std::size_t slot = 0; slot < books_.health.size(); ++slot) {
            GpuHealth& health = books_.health[slot];
            if (!health.quarantined || now < health.readmission_at) continue;
            GpuWorkerHandle& worker = rig_.workers[slot];
            // A hung GPU must first return its missed batch. Otherwise its old result would be
            // taken as the probe's answer. A GPU that is not hung goes straight to the probe.
            Result<void> probed = health.hung ? late_answer(worker) : Result<void>();
            if (probed) {
                health.hung = false;
                probed = probe(slot, worker, health);
            }
            if (probed) {
                health.quarantined = false;
                settings_.console.at(LogLevel::Normal, "INFO", LogColor::Green,
                                     fmt::format("GPU{} readmitted{}known-answer probe passed",
                                                 worker.ordinal, SEP));
                continue;
            }
            // Doubled up to LONGEST_COOL_OFF: a 30 s cool-off becomes 60 s, and one already at the
            // cap stays there.
            health.cool_off = std::min(health.cool_off * 2, LONGEST_COOL_OFF);
            health.readmission_at = PoolClock::now() + health.cool_off;
            settings_.console.at(LogLevel::Normal, "WARN", LogColor::Red,
                                 fmt::format("GPU{} stays quarantined{}{}{}probe in {} s",
                                             worker.ordinal, SEP, probed.error().full_text(), SEP,
                                             health.cool_off.count()));
        }
    }

    // Whether the batch a hung GPU missed has come back since.
    Result<void> late_answer(GpuWorkerHandle& worker) {
        // Does not block; a late result that arrives is discarded and only shows that the worker
        // answered.
        auto late = worker.results.try_recv();
        if (late) return {};
        if (late.error() == RecvError::Closed)
            return fail(fmt::format("CUDA worker for GPU{} stopped", worker.ordinal));
        return fail(fmt::format("GPU{} has not returned its last batch", worker.ordinal));
    }

    Result<void> probe(std::size_t slot, GpuWorkerHandle& worker, GpuHealth& health) {
        // Probes from nonce 0 with this GPU's own nonces-per-thread.
        const KnownAnswerProbe probe =
            ZELK_TRY(make_known_answer_probe(0, PROBE_NONCES, nonces_per_thread_[slot]));
        if (worker.jobs.send(GpuJob::run(probe.job)) != SendStatus::Sent)
            return fail(fmt::format("CUDA worker for GPU{} stopped", worker.ordinal));
        auto outcome = receive_batch_outcome(worker.results, worker.ordinal,
                                             PoolClock::now() + settings_.round_deadline,
                                             settings_.round_deadline);
        if (!outcome) {
            // A missed probe deadline marks the GPU hung again, so its next readmission waits for
            // that late answer first.
            health.hung = outcome.error().kind == BatchFailureKind::DeadlineMissed;
            return fail(std::move(outcome.error().error));
        }
        // The outcome must match the probe's known answer.
        ZELK_TRY(check_known_answer(probe, *outcome));
        return {};
    }

    // The nonces of a readmission probe: the whole candidate buffer.
    static constexpr std::uint64_t PROBE_NONCES = ZELK_CUDA_CANDIDATE_CAPACITY;

    SchedulerRig rig_;
    RunBooks& books_;
    RunConfig& settings_;
    std::uint64_t reloads_handled_ = 0;            // the reload requests taken up so far
    std::vector<std::uint32_t> nonces_per_thread_; // per GPU slot
    std::vector<BatchBounds> bounds_;              // per GPU slot
    // The snapshot from the previous report, passed to the next one.
    StatsSnapshot snapshot_;
    PoolClock::time_point last_report_{};
    // Starts at the clock's epoch, so the first check_heat with any limit reads at once.
    PoolClock::time_point next_heat_check_{};
    std::optional<Error> last_gpu_error_; // the last fault that set a GPU aside
};

// Each call builds a fresh Scheduler that lives only for this run.
Result<void> run_scheduler(SchedulerRig rig) { return Scheduler(std::move(rig)).run(); }

} // namespace zelk
