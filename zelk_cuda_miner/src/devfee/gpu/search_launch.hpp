#pragma once
// The program's wrapper around one search launch of the CUDA unit.

#include "error.hpp"
#include "zelk_reference.h"

namespace zelk {

struct SearchOutcome {
    ZelkCudaResult result{};
    float kernel_ms = 0.0f;
};

// Zeroes a result record and the kernel time, runs zelk_cuda_search, and turns
// a non-zero status into cuda_error. The record is only returned on success.
Result<SearchOutcome> run_search(ZelkCudaContext* context, const ZelkCudaJob& job);

} // namespace zelk
