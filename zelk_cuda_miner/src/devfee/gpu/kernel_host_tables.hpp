#pragma once
// The constant tables every GPU context is built from: the permutation's
// constants and the field conversions, in flat form, laid out as the CUDA
// unit's KernelHostTables record. Built once per run, then shared read-only.

#include "zelk_reference.h"

namespace zelk {

KernelHostTables build_kernel_host_tables();

} // namespace zelk
