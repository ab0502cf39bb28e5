/*
 * Runs one GPU's search on its own thread and carries the results back over channels.
 * start_gpu_worker moves the channel ends and the stop token into a named jthread that runs
 * gpu_worker_main. The worker creates the KernelContext, sends exactly one startup report, then
 * runs one search per received job and sends each outcome. receive_batch_outcome is the receiving
 * side: it waits for one result until a deadline and classifies a missing or failed result as a
 * BatchFailure, and receive_batch_result keeps only the error.
 */
#include "devfee/gpu/gpu_worker.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "devfee/gpu/kernel_context.hpp"
#include "devfee/support/thread_name.hpp"

namespace zelk {
void gpu_worker_main(std::int32_t ordinal, std::shared_ptr<const KernelHostTables> tables,
                     Sender<GpuStartupReport> startup, Receiver<GpuJob> jobs,
                     Sender<GpuBatchResult> results, std::stop_token stop) {
    if (!tables) fatal("GPU worker started without kernel host tables");
    // Created on this thread, which makes every later CUDA call for the GPU;
    // the owner destroys it on every way out after a successful start.
    auto context = KernelContext::create(ordinal, *tables);
    if (!context) {
        // Whether anyone still listens makes no difference: the worker ends.
        (void)startup.send(std::unexpected(context.error().full_text()));
        return;
    }
    // Any status but Sent ends the worker before it takes a job; after this single report the
    // startup sender is not used again.
    if (startup.send(GpuStartupReport{}) != SendStatus::Sent) return; // context destroyed
    startup.reset();

    while (true) {
        std::optional<GpuJob> message = jobs.recv();
        // Stop is checked after recv returns, so a job received once stop has been requested is
        // dropped without running and without a result.
        if (!message || message->is_stop() || stop.stop_requested()) break;
        GpuBatchResult result;
        // Errors are flattened to their full text, the form GpuBatchResult carries across the
        // channel.
        if (auto outcome = run_search(context->get(), *message->job))
            result = std::move(*outcome);
        else
            result = std::unexpected(outcome.error().full_text());
        // A failed batch is reported like any other and not remembered: the
        // next job runs on the same context. Ending the run is the
        // scheduler's decision.
        if (results.send(std::move(result)) != SendStatus::Sent) break;
        // The job record is released here, when `message` goes.
    }
}

std::string gpu_worker_thread_name(std::int32_t ordinal) {
    return fmt::format("brackwyn-gpu{}", ordinal);
}

Result<std::jthread> start_gpu_worker(std::int32_t ordinal,
                                      std::shared_ptr<const KernelHostTables> tables,
                                      Sender<GpuStartupReport> startup, Receiver<GpuJob> jobs,
                                      Sender<GpuBatchResult> results, std::stop_token stop) {
    try {
        // The lambda takes no stop_token parameter, so the worker watches the token passed in, not
        // the jthread's own.
        return std::jthread([ordinal, tables = std::move(tables), startup = std::move(startup),
                             jobs = std::move(jobs), results = std::move(results),
                             stop = std::move(stop)]() mutable {
            set_current_thread_name(gpu_worker_thread_name(ordinal));
            gpu_worker_main(ordinal, std::move(tables), std::move(startup), std::move(jobs),
                            std::move(results), std::move(stop));
        });
    } catch (const std::system_error& e) {
        // std::jthread reports a thread it cannot start with std::system_error, which becomes an
        // Error that names the GPU.
        return fail(Error(e.what()).context(fmt::format("spawn CUDA worker for GPU{}", ordinal)));
    }
}

std::expected<SearchOutcome, BatchFailure>
receive_batch_outcome(Receiver<GpuBatchResult>& results, std::uint32_t ordinal,
                      std::chrono::steady_clock::time_point deadline,
                      std::chrono::seconds deadline_length) {
    auto received = results.recv_until(deadline);
    if (!received) {
        // Only a closed channel counts as WorkerStopped; every other receive error is reported as
        // DeadlineMissed.
        if (received.error() == RecvError::Closed)
            return std::unexpected(BatchFailure{
                BatchFailureKind::WorkerStopped,
                Error(fmt::format("CUDA worker for GPU{} stopped without a result", ordinal))});
        return std::unexpected(
            BatchFailure{BatchFailureKind::DeadlineMissed,
                         Error(fmt::format("GPU{} did not return within {} seconds", ordinal,
                                           deadline_length.count()))});
    }
    // A received value can still hold the worker's error text, and that becomes SearchFailed.
    if (!*received)
        return std::unexpected(BatchFailure{
            BatchFailureKind::SearchFailed,
            Error(fmt::format("GPU{} search failed: {}", ordinal, received->error()))});
    return std::move(**received);
}

Result<SearchOutcome> receive_batch_result(Receiver<GpuBatchResult>& results, std::uint32_t ordinal,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::seconds deadline_length) {
    auto outcome = receive_batch_outcome(results, ordinal, deadline, deadline_length);
    // The kind is dropped here. A caller that must tell a missed deadline from a stopped worker
    // uses receive_batch_outcome instead.
    if (!outcome) return fail(std::move(outcome.error().error));
    return std::move(*outcome);
}

} // namespace zelk
