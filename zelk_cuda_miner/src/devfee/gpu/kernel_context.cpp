/*
 * Wraps the CUDA unit's context handle in a move-only owner. create turns a non-zero status or a
 * null handle into an error. A move hands the handle over and leaves null behind, and destruction
 * or move-assignment passes the held handle to zelk_cuda_destroy.
 */
#include "devfee/gpu/kernel_context.hpp"

#include <utility>

#include "devfee/gpu/cuda_device.hpp"

namespace zelk {

Result<KernelContext> KernelContext::create(std::int32_t ordinal, const KernelHostTables& tables) {
    ZelkCudaContext* context = nullptr;
    const std::int32_t status = zelk_cuda_create(ordinal, &tables, &context);
    if (status != 0) return fail(cuda_error(status));
    if (context == nullptr) return fail("CUDA returned a null context");
    return KernelContext(context);
}

KernelContext::KernelContext(KernelContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

KernelContext& KernelContext::operator=(KernelContext&& other) noexcept {
    if (this != &other) {
        // The held handle is released before the other's is taken, so none is left without an
        // owner. The self check keeps a self-move from destroying the handle it would then keep.
        zelk_cuda_destroy(context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

KernelContext::~KernelContext() { zelk_cuda_destroy(context_); }

} // namespace zelk
