#pragma once
// Which CUDA devices a run works on, the device listing, and the one-line
// description of a device.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "error.hpp"

namespace zelk {

struct DeviceSelection {
    std::int32_t visible_devices = 0;
    // CUDA ordinals in the order given, no duplicates; the position of an
    // ordinal is its GPU slot.
    std::vector<std::int32_t> ordinals;
};

// The devices chosen by --cuda-device / --cuda-devices (default: all).
Result<DeviceSelection> select_devices(const Cli& cli);
// The same from the selection's text: "all" or a list of ordinals.
Result<DeviceSelection> select_devices(std::string_view selection);
// What --cuda-device / --cuda-devices select, as a selection text.
std::string device_selection_text(const Cli& cli);

// Parses "all" (any ASCII case) or a comma-separated list of ordinals below
// `visible_devices`.
Result<std::vector<std::int32_t>> parse_device_selection(std::string_view text,
                                                         std::int32_t visible_devices);

// --list-cuda-devices: one line per visible device on standard output.
Result<void> list_devices();
// The same listing written to `out`; a line that cannot be written is an error.
Result<void> write_device_listing(std::FILE* out);

// "name · {} GB · sm_{major}{minor}", the memory and capability parts only
// when known; a leading "NVIDIA GeForce " or "NVIDIA " is dropped from the name.
std::string describe_device(const CudaDeviceInfo& info);

} // namespace zelk
