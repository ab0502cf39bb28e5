#include "devfee/gpu/search_launch.hpp"

#include "devfee/gpu/cuda_device.hpp"

#include <cstring>

namespace zelk {

ZelkCudaJob make_search_job(const WorkWords& words, TargetView target, u128 start,
                            std::uint64_t count, std::uint32_t nonces_per_thread,
                            std::uint64_t generation) {
    ZelkCudaJob job{};
    store_work_words(words, job);
    std::memcpy(job.target, target.data(), sizeof job.target);
    job.start_nonce_lo = lo64(start);
    job.start_nonce_hi = hi64(start);
    job.nonce_count = count;
    job.nonces_per_thread = nonces_per_thread;
    job.reserved = 0;
    job.generation = generation;
    return job;
}

Result<SearchOutcome> run_search(ZelkCudaContext* context, const ZelkCudaJob& job) {
    SearchOutcome outcome;
    std::memset(&outcome.result, 0, sizeof outcome.result);
    outcome.kernel_ms = 0.0f;
    const std::int32_t status =
        zelk_cuda_search(context, &job, &outcome.result, &outcome.kernel_ms);
    if (status != 0) return std::unexpected(cuda_error(status));
    return outcome;
}

} // namespace zelk
