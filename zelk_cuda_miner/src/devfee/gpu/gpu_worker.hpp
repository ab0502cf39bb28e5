#pragma once
// The GPU worker: one thread per selected GPU that owns the GPU's kernel
// context for the whole run and runs the scheduler's batches strictly one
// after another, answering each job with exactly one result, in job order.
// It makes no decisions: it checks no candidate, splits no batch and retries
// nothing.
//
// Channels of one worker (each with exactly one sender and one receiver):
//   start-up report   worker -> set-up     rendezvous (capacity 0)
//   jobs              scheduler -> worker  unbounded
//   results           worker -> scheduler  unbounded
//
//   auto [report_tx, report_rx] = make_channel<GpuStartupReport>(0);
//   auto [job_tx, job_rx] = make_channel<GpuJob>(std::nullopt);
//   auto [result_tx, result_rx] = make_channel<GpuBatchResult>(std::nullopt);
//   auto thread = start_gpu_worker(ordinal, tables, std::move(report_tx),
//                                  std::move(job_rx), std::move(result_tx));
//   report_rx.recv();             // nullopt: the worker ended without a report
//   job_tx.send(GpuJob::run(job)); // ... result_rx.recv()
//   job_tx.send(GpuJob::stop());   // or drop job_tx; then join the thread

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "devfee/gpu/search_launch.hpp"
#include "devfee/support/channel.hpp"
#include "error.hpp"
#include "zelk_reference.h"

namespace zelk {

// Start-up report: success, or the full text of the error that stopped the
// worker (for CUDA errors "CUDA error {code}: {text}").
using GpuStartupReport = std::expected<void, std::string>;

// A job message from the scheduler: an owned job record, or the empty stop message.
struct GpuJob {
    std::unique_ptr<ZelkCudaJob> job; // null: the stop message

    static GpuJob run(const ZelkCudaJob& record) {
        return GpuJob{std::make_unique<ZelkCudaJob>(record)};
    }
    static GpuJob stop() { return GpuJob{}; }
    bool is_stop() const { return job == nullptr; }
};

// One per job, in job order: the result record exactly as the device wrote it
// and the kernel time in milliseconds (SearchOutcome), or the failure's full
// error text.
using GpuBatchResult = std::expected<SearchOutcome, std::string>;

// The thread body. Creates the context on this thread, reports start-up,
// then runs every job it receives until the stop message, a closed job
// channel, a closed result channel or a stop request seen before a job.
// After a successful start the context is destroyed on every way out.
// Returns nothing; everything it has to say goes through its channels.
void gpu_worker_main(std::int32_t ordinal, std::shared_ptr<const KernelHostTables> tables,
                     Sender<GpuStartupReport> startup, Receiver<GpuJob> jobs,
                     Sender<GpuBatchResult> results, std::stop_token stop = {});

// The thread name of a worker: "brackwyn-gpu{}" with the CUDA ordinal.
std::string gpu_worker_thread_name(std::int32_t ordinal);

// Starts gpu_worker_main on a thread named gpu_worker_thread_name(ordinal).
// When the system refuses the thread: "spawn CUDA worker for GPU{}" over the
// system's error (the channels are then dropped unused).
Result<std::jthread> start_gpu_worker(std::int32_t ordinal,
                                      std::shared_ptr<const KernelHostTables> tables,
                                      Sender<GpuStartupReport> startup, Receiver<GpuJob> jobs,
                                      Sender<GpuBatchResult> results, std::stop_token stop = {});

// Why a batch gave no result: its search failed, the worker missed the
// deadline (it may still be running the batch), or the worker is gone.
enum class BatchFailureKind : std::uint8_t { SearchFailed, DeadlineMissed, WorkerStopped };
struct BatchFailure {
    BatchFailureKind kind = BatchFailureKind::SearchFailed;
    Error error;
};

// receive_batch_result with the kind of failure kept apart.
std::expected<SearchOutcome, BatchFailure>
receive_batch_outcome(Receiver<GpuBatchResult>& results, std::uint32_t ordinal,
                      std::chrono::steady_clock::time_point deadline,
                      std::chrono::seconds deadline_length);

// Waits until `deadline` for the next result of GPU `ordinal` and returns its
// outcome. Errors: "CUDA worker for GPU{} stopped without a result", "GPU{}
// did not return within {} seconds" (with `deadline_length`), "GPU{} search
// failed: {}".
Result<SearchOutcome> receive_batch_result(Receiver<GpuBatchResult>& results, std::uint32_t ordinal,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::seconds deadline_length);

} // namespace zelk
