#include "devfee/gpu/gpu_worker.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "devfee/gpu/cuda_device.hpp"
#include "devfee/support/thread_name.hpp"

namespace zelk {
namespace {

struct ContextDestroyer {
    void operator()(ZelkCudaContext* context) const { zelk_cuda_destroy(context); }
};
// Destroying the context on every way out of the job loop is the owner's
// job, so the worker holds it in this.
using OwnedContext = std::unique_ptr<ZelkCudaContext, ContextDestroyer>;

Result<OwnedContext> create_context(std::int32_t ordinal, const KernelHostTables* tables) {
    ZelkCudaContext* raw = nullptr;
    const std::int32_t status = zelk_cuda_create(ordinal, tables, &raw);
    // The last-error text is per thread: cuda_error reads it right here.
    if (status != 0) {
        if (raw != nullptr) zelk_cuda_destroy(raw);
        return fail(cuda_error(status));
    }
    if (raw == nullptr) return fail("CUDA returned a null context");
    return OwnedContext(raw);
}

} // namespace

void gpu_worker_main(std::int32_t ordinal, std::shared_ptr<const KernelHostTables> tables,
                     Sender<GpuStartupReport> startup, Receiver<GpuJob> jobs,
                     Sender<GpuBatchResult> results) {
    auto context = create_context(ordinal, tables.get());
    if (!context) {
        // Whether anyone still listens makes no difference: the worker ends.
        (void)startup.send(std::unexpected(context.error().full_text()));
        return;
    }
    if (startup.send(GpuStartupReport{}) != SendStatus::Sent) return; // context destroyed
    startup.reset();

    while (true) {
        std::optional<GpuJob> message = jobs.recv();
        if (!message || message->is_stop()) break;
        GpuBatchResult result;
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

Result<std::thread> start_gpu_worker(std::int32_t ordinal,
                                     std::shared_ptr<const KernelHostTables> tables,
                                     Sender<GpuStartupReport> startup, Receiver<GpuJob> jobs,
                                     Sender<GpuBatchResult> results) {
    try {
        return std::thread([ordinal, tables = std::move(tables), startup = std::move(startup),
                            jobs = std::move(jobs), results = std::move(results)]() mutable {
            set_current_thread_name(gpu_worker_thread_name(ordinal));
            gpu_worker_main(ordinal, std::move(tables), std::move(startup), std::move(jobs),
                            std::move(results));
        });
    } catch (const std::system_error& e) {
        return fail(Error(e.what()).context(fmt::format("spawn CUDA worker for GPU{}", ordinal)));
    }
}

} // namespace zelk
