#pragma once
// The program's side of the CUDA device layer: device count and facts through
// the C interface of the CUDA unit, CUDA status codes as error values, and the
// optional temperature and power telemetry of the NVIDIA management library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "zelk_reference.h"

namespace zelk {

inline constexpr const char* NVML_LIBRARY_NAME = "libnvidia-ml.so.1";

// An open handle on the management library for one GPU. Move-only; the last
// owner shuts its library initialisation down once and closes the library.
class NvmlTelemetry {
public:
    using ReturnCode = int;
    using ShutdownFn = ReturnCode (*)();
    using TemperatureFn = ReturnCode (*)(void* device, int sensor, unsigned int* celsius);
    using PowerUsageFn = ReturnCode (*)(void* device, unsigned int* milliwatts);

    // Opens `library`, initialises it and finds the device with this PCI bus
    // identifier. Absent when any step fails; what was opened is undone.
    static std::optional<NvmlTelemetry> open(std::string_view pci_bus_id,
                                             const char* library = NVML_LIBRARY_NAME);

    NvmlTelemetry(NvmlTelemetry&& other) noexcept;
    NvmlTelemetry& operator=(NvmlTelemetry&& other) noexcept;
    NvmlTelemetry(const NvmlTelemetry&) = delete;
    NvmlTelemetry& operator=(const NvmlTelemetry&) = delete;
    ~NvmlTelemetry();

    bool has_temperature() const { return temperature_ != nullptr; }
    bool has_power_usage() const { return power_usage_ != nullptr; }

private:
    NvmlTelemetry() = default;
    void release() noexcept;

    void* library_ = nullptr;
    void* device_ = nullptr;
    ShutdownFn shutdown_ = nullptr;
    TemperatureFn temperature_ = nullptr;
    PowerUsageFn power_usage_ = nullptr;

    friend std::optional<std::uint32_t> read_temperature(const NvmlTelemetry& telemetry);
    friend std::optional<double> read_power_watts(const NvmlTelemetry& telemetry);
};

struct ComputeCapability {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    friend bool operator==(const ComputeCapability&, const ComputeCapability&) = default;
};

// What the program knows about one device. A device that cannot be read is a
// placeholder: the name "CUDA GPU {ordinal}" and nothing else.
struct CudaDeviceInfo {
    std::string name;
    std::optional<std::string> pci_bus_id;
    std::optional<std::uint64_t> total_memory; // bytes
    std::optional<ComputeCapability> compute_capability;
    std::optional<NvmlTelemetry> telemetry;
};

// The error for a failed status of the C interface: "CUDA error {code}: {text}",
// the text being this thread's last-error message ("unknown CUDA error" if none).
Error cuda_error(std::int32_t status);

// The status of a CUDA runtime that finds the installed driver too old for it.
inline constexpr std::int32_t CUDA_ERROR_INSUFFICIENT_DRIVER = 35;

// What to do about an error that ends the run, as one more line after it, when
// a CUDA status in its chain has a known remedy: for status 35 the driver that
// the CUDA runtime of the release build needs. None for any other error.
std::optional<std::string> cuda_error_hint(const Error& error);

// The number of visible devices.
Result<std::int32_t> cuda_device_count();

// The CUDA runtime's version and the driver's, as "12.4"; "none" for a 0
// version (the emulation) or a failed query.
struct CudaVersions {
    std::string runtime;
    std::string driver;
};
CudaVersions cuda_versions();
// 12040 as "12.4", 0 as "none".
std::string cuda_version_text(std::int32_t version);

// The facts of one device, with telemetry when the management library serves
// it. Never fails: an unreadable device gives the placeholder.
CudaDeviceInfo probe_device(std::int32_t ordinal);

// The CUDA facts of a device from its C record and the status of the query
// (no telemetry): the placeholder unless the status is 0 and both texts are
// NUL-terminated, non-empty UTF-8.
CudaDeviceInfo device_info_from_record(std::int32_t ordinal, std::int32_t status,
                                       const ZelkCudaDeviceInfo& record);

// The GPU die temperature in degrees Celsius, when the library answers.
std::optional<std::uint32_t> read_temperature(const NvmlTelemetry& telemetry);
// The power draw in watts, when the library answers.
std::optional<double> read_power_watts(const NvmlTelemetry& telemetry);

} // namespace zelk
