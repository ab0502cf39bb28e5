// The program's side of the device layer: status codes as errors, device
// records, and the C interface's device queries.

#include "devfee/gpu/cuda_device.hpp"
#include "emulation/emulated_faults.hpp"
#include "utf8_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace zelk {
namespace {

using namespace zelk::emulation;

// cuda_error(code).full_text() puts the code in front of the text last stored for the calling
// thread. The test covers a failed argument check, a second thread, a runtime failure and a later
// successful call, each with a different effect on that stored text.
TEST(CudaError, FormatsTheCodeAndThisThreadsLastError) {
    ScopedEmulatedFaults scope;
    // A failed check: -1 and the interface's own message.
    ASSERT_EQ(zelk_cuda_device_count(nullptr), -1);
    EXPECT_EQ(cuda_error(-1).full_text(),
              "CUDA error -1: zelk_cuda_device_count: null output pointer");
    // The text is per thread: a fresh thread has none.
    std::string other;
    // The new thread has stored no text of its own, so code 7 falls back to the generic message.
    // The join comes before the check, so the value written into `other` is visible here.
    std::thread([&] { other = cuda_error(7).full_text(); }).join();
    EXPECT_EQ(other, "CUDA error 7: unknown CUDA error");
    // A runtime failure: the label and the runtime's text.
    fail_device_count(3);
    auto count = cuda_device_count();
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().full_text(), "CUDA error 3: cudaGetDeviceCount: initialization error");
    // A successful call leaves the text as it was.
    clear_faults();
    // After clear_faults the emulated runtime reports one device. The check that follows shows
    // that this success left the stored failure text unchanged.
    ASSERT_EQ(cuda_device_count().value(), 1);
    EXPECT_EQ(cuda_error(3).full_text(), "CUDA error 3: cudaGetDeviceCount: initialization error");
}

// zelk_cuda_device_info returns 1 for a null output, 0 with a filled record on success, or the
// runtime's status with every byte of the record zeroed.
TEST(DeviceInfoQuery, FillsTheRecordOrZeroesIt) {
    ScopedEmulatedFaults scope;
    set_device_count(2);
    EXPECT_EQ(zelk_cuda_device_info(0, nullptr), 1);
    ZelkCudaDeviceInfo info;
    // The record is pre-filled with a non-zero byte pattern, so any field the call left unwritten
    // would show through in the checks below.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(zelk_cuda_device_info(1, &info), 0);
    EXPECT_STREQ(info.name, "ZELK CUDA emulation 1 (CPU threads, not a GPU)");
    EXPECT_STREQ(info.pci_bus_id, "0000:11:00.0");
    EXPECT_EQ(info.total_global_mem, std::uint64_t{8} << 30);
    EXPECT_EQ(info.major, 8);
    EXPECT_EQ(info.minor, 6);
    // The last byte of name is NUL, so the text is terminated inside the field.
    EXPECT_EQ(info.name[127], '\0');

    const ZelkCudaDeviceInfo zero{};
    std::memset(&info, 0x5A, sizeof info);
    // With two devices, ordinal 2 is out of range and the runtime's status comes back unchanged.
    EXPECT_EQ(zelk_cuda_device_info(2, &info), 101) << "invalid device ordinal";
    // A value-initialized record has zero padding as well, so memcmp checks that both the padding
    // and the fields were cleared.
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    DeviceFaults failing_bus;
    // Only device 0's bus-id query fails. The name and properties queries still succeed, yet the
    // whole record is zeroed.
    failing_bus.failing_calls[RuntimeCall::DeviceGetPCIBusId] = {999, 0};
    set_device_faults(0, failing_bus);
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(zelk_cuda_device_info(0, &info), 999);
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0)
        << "a failed bus-id read zeroes the whole record";
}

// device_info_from_record keeps the record only when the status is 0 and both the name and the bus
// id are terminated, non-empty text. Otherwise it returns "CUDA GPU <ordinal>" with every other
// field empty.
TEST(DeviceInfoFromRecord, PlaceholderUnlessBothTextsAreReadable) {
    ZelkCudaDeviceInfo good{};
    std::strcpy(good.name, "NVIDIA GeForce RTX 3080");
    std::strcpy(good.pci_bus_id, "0000:01:00.0");
    good.total_global_mem = 10737418240ULL;
    good.major = 8;
    good.minor = 6;

    const CudaDeviceInfo read = device_info_from_record(0, 0, good);
    EXPECT_EQ(read.name, "NVIDIA GeForce RTX 3080");
    EXPECT_EQ(read.pci_bus_id, "0000:01:00.0");
    EXPECT_EQ(read.total_memory, 10737418240ULL);
    EXPECT_EQ(read.compute_capability, (ComputeCapability{8, 6}));

    struct Case {
        const char* what;
        void (*spoil)(ZelkCudaDeviceInfo&);
        std::int32_t status;
    };
    const Case cases[] = {
        {"failed query", [](ZelkCudaDeviceInfo&) {}, 2},
        {"name without NUL", [](ZelkCudaDeviceInfo& r) { std::memset(r.name, 'N', sizeof r.name); },
         0},
        {"bus id without NUL",
         [](ZelkCudaDeviceInfo& r) { std::memset(r.pci_bus_id, '1', sizeof r.pci_bus_id); }, 0},
        {"empty name", [](ZelkCudaDeviceInfo& r) { r.name[0] = '\0'; }, 0},
        {"empty bus id", [](ZelkCudaDeviceInfo& r) { r.pci_bus_id[0] = '\0'; }, 0},
        {"name not UTF-8", [](ZelkCudaDeviceInfo& r) { r.name[3] = '\xC3'; }, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from a copy of the good record, so exactly one defect decides its
        // outcome.
        ZelkCudaDeviceInfo record = good;
        c.spoil(record);
        const CudaDeviceInfo info = device_info_from_record(5, c.status, record);
        EXPECT_EQ(info.name, "CUDA GPU 5") << c.what;
        // The placeholder carries no bus id, memory, capability or telemetry, even when the record
        // held valid numbers.
        EXPECT_FALSE(info.pci_bus_id || info.total_memory || info.compute_capability ||
                     info.telemetry)
            << c.what;
    }
}

TEST(Utf8Text, ValidatesReplacesAndTrims) {
    EXPECT_TRUE(is_valid_utf8("RTX \u00B7 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    // Each invalid run becomes one replacement character: the two-byte truncated sequence yields
    // one, not two.
    EXPECT_EQ(utf8_lossy("a\xE2\x82z\xFF"), "a\uFFFDz\uFFFD");
    // Trimming removes non-ASCII white space at both ends and keeps the inner ASCII space between
    // x and y.
    EXPECT_EQ(trim_white_space("\u00A0\u2003 x y\u3000\n"), "x y");
    EXPECT_EQ(trim_white_space("\u200B"), "\u200B") << "zero-width space is not white space";
}

} // namespace
} // namespace zelk
