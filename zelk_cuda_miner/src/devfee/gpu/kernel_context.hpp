#pragma once
// The owner of one kernel context of the CUDA unit: created on a device with
// the host tables, destroyed when the owner goes. Move-only; a moved-from
// owner holds nothing.

#include <cstdint>

#include "error.hpp"
#include "zelk_reference.h"

namespace zelk {

class KernelContext {
public:
    // A context on device `ordinal`; the CUDA error on failure.
    static Result<KernelContext> create(std::int32_t ordinal, const KernelHostTables& tables);

    KernelContext(KernelContext&& other) noexcept;
    KernelContext& operator=(KernelContext&& other) noexcept;
    KernelContext(const KernelContext&) = delete;
    KernelContext& operator=(const KernelContext&) = delete;
    ~KernelContext();

    // The handle for the C interface; null only in a moved-from owner.
    ZelkCudaContext* get() const { return context_; }

private:
    explicit KernelContext(ZelkCudaContext* context) : context_(context) {}

    ZelkCudaContext* context_ = nullptr;
};

} // namespace zelk
