#pragma once
// Runs a parameterised suite once per x86 CPU back-end. A back-end the processor
// lacks is skipped with a visible message naming it.

#include "cpu.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk::testing {

inline constexpr CpuBackend ALL_CPU_BACKENDS[] = {CpuBackend::Scalar, CpuBackend::Pclmul,
                                                  CpuBackend::Avx2, CpuBackend::Avx512};

inline std::string backend_param_name(const ::testing::TestParamInfo<CpuBackend>& info) {
    return std::string(to_string(info.param));
}

class PerBackend : public ::testing::TestWithParam<CpuBackend> {
protected:
    void SetUp() override {
        if (!backend_supported(GetParam(), detect_capabilities())) {
            GTEST_SKIP() << "back-end " << to_string(GetParam())
                         << " not supported by this processor: "
                         << to_string(detect_capabilities());
        }
    }
    CpuBackend backend() const { return GetParam(); }
};

} // namespace zelk::testing

// Instantiates the suite `fixture` (derived from PerBackend) for every back-end.
#define ZELK_ALL_CPU_BACKENDS(fixture)                                                             \
    INSTANTIATE_TEST_SUITE_P(Backends, fixture,                                                    \
                             ::testing::ValuesIn(::zelk::testing::ALL_CPU_BACKENDS),               \
                             ::zelk::testing::backend_param_name)
