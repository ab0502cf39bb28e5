/*
 * Builds the launch record for one search batch and runs the search on a context. It also checks
 * the returned candidate count against the buffer capacity, the overflow flag and the number of
 * nonces searched.
 */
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
    // The 128-bit start nonce goes into the C record as two 64-bit halves.
    job.start_nonce_lo = lo64(start);
    job.start_nonce_hi = hi64(start);
    job.nonce_count = count;
    job.nonces_per_thread = nonces_per_thread;
    job.reserved = 0;
    job.generation = generation;
    return job;
}

Result<void> check_search_result(const ZelkCudaResult& result, std::uint64_t searched) {
    // The count and the overflow flag must agree. With capacity C, a count above C needs the flag,
    // and a count of C or less forbids it; count C+1 with no flag fails here.
    if (result.candidate_count > ZELK_CUDA_CANDIDATE_CAPACITY && result.overflow == 0)
        return fail("CUDA candidate buffer overflow flag missing");
    if (result.candidate_count > searched)
        return fail("CUDA returned more candidates than searched nonces");
    if (result.overflow != 0 && result.candidate_count <= ZELK_CUDA_CANDIDATE_CAPACITY)
        return fail("CUDA reported a spurious candidate overflow");
    return {};
}

Result<SearchOutcome> run_search(ZelkCudaContext* context, const ZelkCudaJob& job) {
    SearchOutcome outcome;
    std::memset(&outcome.result, 0, sizeof outcome.result);
    outcome.kernel_ms = 0.0f;
    const std::int32_t status =
        zelk_cuda_search(context, &job, &outcome.result, &outcome.kernel_ms);
    if (status != 0) return std::unexpected(cuda_error(status));
    ZelkCudaLaunchShape shape{};
    // A failed shape query does not fail the search: wave_threads stays 0, which means the device
    // did not say.
    if (zelk_cuda_launch_shape(context, &shape) == 0) {
        // The first factor is widened to 64 bits before multiplying, so the product cannot wrap in
        // 32 bits.
        outcome.wave_threads = std::uint64_t{shape.multiprocessors} *
                               shape.blocks_per_multiprocessor * shape.threads_per_block;
    }
    return outcome;
}

} // namespace zelk
