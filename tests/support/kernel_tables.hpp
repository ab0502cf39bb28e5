#pragma once
// The host tables a kernel context is created with, built once per test program.

#include "devfee/gpu/kernel_host_tables.hpp"

namespace zelk::test {

inline const KernelHostTables& host_tables() {
    static const KernelHostTables tables = build_kernel_host_tables();
    return tables;
}

} // namespace zelk::test
