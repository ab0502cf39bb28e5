#pragma once
// The program's wrapper around one search launch of the CUDA unit.

#include "devfee/work/work_evaluation.hpp"
#include "error.hpp"
#include "u128.hpp"
#include "zelk_reference.h"

namespace zelk {

struct SearchOutcome {
    ZelkCudaResult result{};
    float kernel_ms = 0.0f;
    // The threads of one wave of the launch on the device (resident blocks x
    // threads per block), 0 when the device did not say: batch sizing rounds to
    // whole waves of it.
    std::uint64_t wave_threads = 0;
};

// The launch record for `count` nonces from `start` over prepared work words
// and a target.
ZelkCudaJob make_search_job(const WorkWords& words, TargetView target, u128 start,
                            std::uint64_t count, std::uint32_t nonces_per_thread,
                            std::uint64_t generation);

// The checks every search result must pass before its candidates are read:
// "CUDA candidate buffer overflow flag missing" (more candidates than the
// buffer holds, and no overflow flag), "CUDA returned more candidates than
// searched nonces", "CUDA reported a spurious candidate overflow".
Result<void> check_search_result(const ZelkCudaResult& result, std::uint64_t searched);

// Zeroes a result record and the kernel time, runs zelk_cuda_search, and turns
// a non-zero status into cuda_error. The record is only returned on success.
Result<SearchOutcome> run_search(ZelkCudaContext* context, const ZelkCudaJob& job);

} // namespace zelk
