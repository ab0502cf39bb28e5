// Device selection, the device listing and the device description.

#include "devfee/gpu/device_selection.hpp"
#include "emulation/emulated_faults.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace zelk {
namespace {

using namespace zelk::emulation;

// In one parse case, expected lists the ordinals in the order the text gives them. When expected
// is empty, parsing must fail with exactly the text in error.
struct SelectionCase {
    const char* text;
    std::int32_t visible;
    std::vector<std::int32_t> expected; // empty: an error is expected
    const char* error;
};

TEST(ParseDeviceSelection, AcceptsAndRejectsAsDocumented) {
    // The cases show that results follow the text's order (" 1 , 0 " gives {1, 0}) and that a sign
    // is accepted ("-0" gives 0). A value is first parsed as a 32-bit signed number, then
    // range-checked, so "-1" fails the range check while 2147483648 fails parsing. The range
    // "0..2" excludes its end. Pieces are checked one by one, so "5,x" reports 5. A "GPU" or "gpu"
    // prefix is stripped before parsing.
    const SelectionCase cases[] = {
        {" 1 , 0 ", 2, {1, 0}, ""},
        {"2,0", 3, {2, 0}, ""},
        {"all", 3, {0, 1, 2}, ""},
        {"\t AlL \xE3\x80\x80", 2, {0, 1}, ""},
        {"-0", 1, {0}, ""},
        {"+1", 2, {1}, ""},
        {"alll", 2, {}, "parse CUDA device index `alll`: invalid digit found in string"},
        {"0,,1", 2, {}, "--cuda-devices contains an empty item"},
        {"0,", 2, {}, "--cuda-devices contains an empty item"},
        {" ", 2, {}, "--cuda-devices must not be empty"},
        {"", 2, {}, "--cuda-devices must not be empty"},
        {"0,0", 2, {}, "CUDA device 0 is selected more than once"},
        {"x", 2, {}, "parse CUDA device index `x`: invalid digit found in string"},
        {"+", 2, {}, "parse CUDA device index `+`: invalid digit found in string"},
        {"1, 2147483648",
         2,
         {},
         "parse CUDA device index `2147483648`: number too large to fit in target type"},
        {"-2147483649",
         2,
         {},
         "parse CUDA device index `-2147483649`: number too small to fit in target type"},
        {"-1", 2, {}, "CUDA device -1 is outside the visible range 0..2 (visible: GPU0 to GPU1)"},
        {"3", 2, {}, "CUDA device 3 is outside the visible range 0..2 (visible: GPU0 to GPU1)"},
        // The first failing piece decides; later pieces are not read.
        {"5,x", 2, {}, "CUDA device 5 is outside the visible range 0..2 (visible: GPU0 to GPU1)"},
        // The range says which GPUs are there, plainly.
        {"1", 1, {}, "CUDA device 1 is outside the visible range 0..1 (only GPU0 is visible)"},
        // The labels the listing prints stand for their ordinals.
        {"GPU0,gpu2", 3, {0, 2}, ""},
        {" GPU1 ", 2, {1}, ""},
        {"GPU3", 2, {}, "CUDA device 3 is outside the visible range 0..2 (visible: GPU0 to GPU1)"},
        {"GPU1,1", 2, {}, "CUDA device 1 is selected more than once"},
        {"GPU", 2, {}, "parse CUDA device index `GPU`: invalid digit found in string"},
        {"GPU-1", 2, {}, "parse CUDA device index `GPU-1`: invalid digit found in string"},
        {"GPU 1", 2, {}, "parse CUDA device index `GPU 1`: invalid digit found in string"},
    };
    for (const SelectionCase& c : cases) {
        // The trace labels every failure with the case's input text.
        SCOPED_TRACE(c.text);
        auto result = parse_device_selection(c.text, c.visible);
        if (c.expected.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().full_text(), c.error);
        } else {
            // An unexpected failure prints the parser's error text.
            ASSERT_TRUE(result.has_value()) << result.error().full_text();
            EXPECT_EQ(*result, c.expected);
        }
    }
}

// select_devices uses --cuda-device when it is set, otherwise the --cuda-devices text, otherwise
// every visible device. A zero device count or a failed count query is returned as an error.
TEST(SelectDevices, ChoosesTheOptionTextOrAll) {
    ScopedEmulatedFaults scope;
    set_device_count(2);
    Cli cli;
    // A default Cli sets neither option, so all visible devices are chosen.
    auto all = select_devices(cli);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->visible_devices, 2);
    EXPECT_EQ(all->ordinals, (std::vector<std::int32_t>{0, 1}));

    cli.cuda_devices = "1";
    cli.cuda_device = -1; // --cuda-device wins over --cuda-devices
    // The negative ordinal gets past parsing and fails in the same range check as a text item.
    auto negative = select_devices(cli);
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().full_text(),
              "CUDA device -1 is outside the visible range 0..2 (visible: GPU0 to GPU1)");

    cli.cuda_device.reset();
    EXPECT_EQ(select_devices(cli)->ordinals, (std::vector<std::int32_t>{1}));

    // The zero-device error comes first, even though the text "1" is still set.
    set_device_count(0);
    EXPECT_EQ(select_devices(cli).error().full_text(), "no CUDA devices are visible");

    // The runtime's failure is returned unchanged, with its CUDA error prefix.
    fail_device_count(35);
    EXPECT_EQ(select_devices(cli).error().full_text(),
              "CUDA error 35: cudaGetDeviceCount: CUDA driver version is insufficient for CUDA "
              "runtime version");
}

// describe_device strips only a leading "NVIDIA " and then "GeForce ", and rounds the memory up to
// whole GiB. Examples: 24 GiB + 1 byte gives 25 GB and 1 byte gives 1 GB. It prints the capability
// as sm_<major><minor>, for example 12.0 as sm_120, and joins the parts it has with " · ".
TEST(DescribeDevice, NamePrefixMemoryAndCapability) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> memory;
        std::optional<ComputeCapability> capability;
        const char* expected;
    };
    const std::uint64_t gib = std::uint64_t{1} << 30;
    const Case cases[] = {
        {"NVIDIA GeForce RTX 4090", 24 * gib - 4096, ComputeCapability{8, 9},
         "RTX 4090 \u00B7 24 GB \u00B7 sm_89"},
        {"NVIDIA RTX A6000", 48 * gib, ComputeCapability{8, 6},
         "RTX A6000 \u00B7 48 GB \u00B7 sm_86"},
        {"NVIDIA ", 24 * gib + 1, ComputeCapability{12, 0}, " \u00B7 25 GB \u00B7 sm_120"},
        {"NVIDIA GeForce", std::nullopt, std::nullopt, "GeForce"},
        {"Tesla NVIDIA GeForce X", 1, std::nullopt, "Tesla NVIDIA GeForce X \u00B7 1 GB"},
        {"CUDA GPU 3", std::nullopt, ComputeCapability{8, 6}, "CUDA GPU 3 \u00B7 sm_86"},
        {"Z", 0, std::nullopt, "Z \u00B7 0 GB"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh record, so only name, memory and capability are set.
        CudaDeviceInfo info;
        info.name = c.name;
        info.total_memory = c.memory;
        info.compute_capability = c.capability;
        EXPECT_EQ(describe_device(info), c.expected) << c.name;
    }
}

// listing collects write_device_listing's output in a POSIX memory stream. When the call failed,
// it returns the error text with an "error: " prefix and drops whatever was written.
std::string listing() {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    auto status = write_device_listing(out);
    // A memory stream updates buffer and size at fclose, so the stream must be closed before they
    // are read.
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    if (!status) return "error: " + status.error().full_text();
    return text;
}

// Each listing line is "GPU<n>", a tab and the description, followed by the bus id. A device whose
// record cannot be used shows the placeholder and "unknown PCI bus".
TEST(DeviceListing, OneLinePerDeviceWithPlaceholdersForUnreadableDevices) {
    ScopedEmulatedFaults scope;
    set_device_count(2);
    EXPECT_EQ(listing(), "GPU0\tZELK CUDA emulation 0 (CPU threads, not a GPU) \u00B7 8 GB \u00B7 "
                         "sm_86 \u00B7 0000:10:00.0\n"
                         "GPU1\tZELK CUDA emulation 1 (CPU threads, not a GPU) \u00B7 8 GB \u00B7 "
                         "sm_86 \u00B7 0000:11:00.0\n");

    set_device_count(4);
    DeviceFaults empty_bus;
    empty_bus.empty_pci_bus_id = true;
    set_device_faults(0, empty_bus);
    DeviceFaults failing_properties;
    failing_properties.failing_calls[RuntimeCall::GetDeviceProperties] = {999, 0};
    set_device_faults(1, failing_properties);
    DeviceFaults failing_bus;
    failing_bus.failing_calls[RuntimeCall::DeviceGetPCIBusId] = {1, 0};
    set_device_faults(2, failing_bus);
    // A runtime name without a terminating NUL is cut to the record's 127 bytes.
    DeviceFaults long_name;
    long_name.name_without_nul = true;
    set_device_faults(3, long_name);
    // Devices 0 to 2 each fall back to the placeholder for a different reason: an empty bus id, a
    // failed properties query and a failed bus-id query. Device 3's record is used, with its name
    // cut to 127 bytes.
    EXPECT_EQ(listing(), "GPU0\tCUDA GPU 0 \u00B7 unknown PCI bus\n"
                         "GPU1\tCUDA GPU 1 \u00B7 unknown PCI bus\n"
                         "GPU2\tCUDA GPU 2 \u00B7 unknown PCI bus\n"
                         "GPU3\t" +
                             std::string(127, 'E') +
                             " \u00B7 8 GB \u00B7 sm_86 \u00B7 0000:13:00.0\n");

    set_device_count(0);
    EXPECT_EQ(listing(), "error: no CUDA devices are visible");
    set_device_count(1);
    // Every write to /dev/full fails with "No space left on device", so the listing returns the
    // write error. The message names standard output whatever stream was passed.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    auto unwritten = write_device_listing(full);
    std::fclose(full);
    ASSERT_FALSE(unwritten.has_value());
    EXPECT_EQ(unwritten.error().full_text(),
              "write device listing to standard output failed: No space left on device");
    // The count failure is returned by the listing just as select_devices returns it.
    fail_device_count(100);
    EXPECT_EQ(listing(),
              "error: CUDA error 100: cudaGetDeviceCount: no CUDA-capable device is detected");
}

} // namespace
} // namespace zelk
