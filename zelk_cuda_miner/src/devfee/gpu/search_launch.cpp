#include "devfee/gpu/search_launch.hpp"

#include "devfee/gpu/cuda_device.hpp"

#include <cstring>

namespace zelk {

Result<SearchOutcome> run_search(ZelkCudaContext* context, const ZelkCudaJob& job) {
    SearchOutcome outcome;
    std::memset(&outcome.result, 0, sizeof outcome.result);
    outcome.kernel_ms = 0.0f;
    const std::int32_t status = zelk_cuda_search(context, &job, &outcome.result, &outcome.kernel_ms);
    if (status != 0) return std::unexpected(cuda_error(status));
    return outcome;
}

} // namespace zelk
