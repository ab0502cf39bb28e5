// The error that ends the program as a user sees it: the ERROR line and, for a
// CUDA driver too old for the runtime, the line that names the driver needed.
#include "bin/program_entry.hpp"
#include "capture_stderr.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "emulation/emulated_faults.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk {
namespace {

using namespace zelk::emulation;

constexpr const char* DRIVER_LINE =
    "HH:MM:SS  INFO   the CUDA 13.0 runtime of this program needs NVIDIA driver 580.65.06 or "
    "later (nvidia-smi shows the installed driver): update the driver\n";

// The emulated runtime fails its device count with `code`; the program lists the
// devices and reports the error that ends it.
std::string fatal_output_for_device_count_status(int code) {
    ScopedEmulatedFaults scoped;
    fail_device_count(code);
    const char* const argv[] = {"brackwyn-zelk", "--list-cuda-devices", "--color", "never"};
    test::CaptureStderr capture;
    const Result<int> outcome = run(4, argv);
    EXPECT_FALSE(outcome) << "status " << code;
    if (outcome) return {};
    capture.take();
    report_fatal_error(outcome.error());
    return test::mask_time_of_day(capture.take());
}

TEST(FatalError, InsufficientDriverNamesTheDriverNeeded) {
    struct Case {
        int code;
        std::string expected;
    } const cases[] = {
        {35, "HH:MM:SS  ERROR  CUDA error 35: cudaGetDeviceCount: CUDA driver version is "
             "insufficient for CUDA runtime "
             "version\n" +
                 std::string(DRIVER_LINE)},
        {100, "HH:MM:SS  ERROR  CUDA error 100: cudaGetDeviceCount: no CUDA-capable device is "
              "detected\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fatal_output_for_device_count_status(c.code), c.expected) << c.code;
}

TEST(FatalError, DriverHintFindsStatus35AnywhereInTheChain) {
    struct Case {
        Error error;
        bool hint;
    } const cases[] = {
        {Error("CUDA error 35: CUDA driver version is insufficient for CUDA runtime version")
             .context("GPU0 search failed"),
         true},
        {Error("GPU1 search failed: CUDA error 35: driver too old"), true},
        {Error("CUDA error 3: initialization error"), false},
        {Error("CUDA error 350: unknown CUDA error"), false},
        {Error("operator pool authentication failed while fetching a template: http 401"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cuda_error_hint(c.error).has_value(), c.hint) << c.error.full_text();
}

} // namespace
} // namespace zelk
