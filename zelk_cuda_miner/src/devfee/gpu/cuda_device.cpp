/*
 * Turns the C interface of the CUDA unit into program values. Status codes become Error values
 * carrying this thread's last-error text, version integers become "major.minor" text, and a
 * device's C record becomes a CudaDeviceInfo or the ordinal's placeholder. probe_device reads the
 * record and opens telemetry only when a PCI bus identifier came back. NvmlTelemetry loads the
 * management library at run time through dlopen and owns that load until release; read_temperature
 * and read_power_watts call through the function pointers it resolved.
 */
#include "devfee/gpu/cuda_device.hpp"

#include <dlfcn.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "build_config.hpp"
#include "utf8_text.hpp"

namespace zelk {

Error cuda_error(std::int32_t status) {
    // The text is read right after the failing call, on the same thread, so it belongs to this
    // status; invalid UTF-8 goes through utf8_lossy instead of being rejected.
    const char* text = zelk_cuda_last_error();
    const std::string message =
        (text == nullptr || *text == '\0') ? std::string("unknown CUDA error") : utf8_lossy(text);
    return Error(fmt::format("CUDA error {}: {}", status, message));
}

std::optional<std::string> cuda_error_hint(const Error& error) {
    // This is the same prefix cuda_error writes, "CUDA error 35: ". A link therefore matches only
    // that exact status: "CUDA error 350: x" does not contain it. Every link is searched, so added
    // context does not hide the status.
    const std::string status = fmt::format("CUDA error {}: ", CUDA_ERROR_INSUFFICIENT_DRIVER);
    for (const std::string& link : error.chain()) {
        if (link.find(status) == std::string::npos) continue;
        // The release build links the CUDA 13.0 runtime. It accepts a driver that
        // reports CUDA 13.0 or later, which NVIDIA's driver table for CUDA 13.0
        // puts at 580.65.06 on Linux (the 580 series).
        return "the CUDA 13.0 runtime of this program needs NVIDIA driver 580.65.06 or later "
               "(nvidia-smi shows the installed driver): update the driver";
    }
    return std::nullopt;
}

Result<std::int32_t> cuda_device_count() {
    std::int32_t count = 0;
    if (const std::int32_t status = zelk_cuda_device_count(&count); status != 0)
        return fail(cuda_error(status));
    return count;
}

std::string cuda_version_text(std::int32_t version) {
    if (version <= 0) return "none";
    // The version is major*1000 + minor*10. For 12040, 12040/1000 = 12 and 12040 % 1000 / 10 = 4,
    // which gives "12.4". Zero and negative values give "none".
    return fmt::format("{}.{}", version / 1000, version % 1000 / 10);
}

CudaVersions cuda_versions() {
    std::int32_t runtime = 0;
    std::int32_t driver = 0;
    // A failed query zeroes both values, so no half-filled answer is shown and both read "none".
    if (zelk_cuda_versions(&runtime, &driver) != 0) runtime = driver = 0;
    return CudaVersions{cuda_version_text(runtime), cuda_version_text(driver)};
}

namespace {

// The text of a fixed-size field up to its first NUL, if it has one and the
// text is non-empty, valid UTF-8.
template <std::size_t N> std::optional<std::string> field_text(const char (&field)[N]) {
    // The search is bounded by N, so a field the C side left without a terminator is rejected
    // instead of being read past its end.
    const void* nul = std::memchr(field, '\0', N);
    if (nul == nullptr) return std::nullopt;
    std::string_view text(field, static_cast<const char*>(nul) - field);
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

CudaDeviceInfo placeholder(std::int32_t ordinal) {
    CudaDeviceInfo info;
    info.name = fmt::format("CUDA GPU {}", ordinal);
    return info;
}

} // namespace

CudaDeviceInfo device_info_from_record(std::int32_t ordinal, std::int32_t status,
                                       const ZelkCudaDeviceInfo& record) {
    // A failed query gives the placeholder, and so does a name or bus identifier that is missing,
    // empty or not UTF-8. The placeholder has no pci_bus_id, so probe_device skips telemetry for
    // it.
    if (status != 0) return placeholder(ordinal);
    std::optional<std::string> name = field_text(record.name);
    std::optional<std::string> pci_bus_id = field_text(record.pci_bus_id);
    if (!name || !pci_bus_id) return placeholder(ordinal);
    CudaDeviceInfo info;
    info.name = std::move(*name);
    info.pci_bus_id = std::move(*pci_bus_id);
    info.total_memory = record.total_global_mem;
    info.compute_capability = ComputeCapability{static_cast<std::uint32_t>(record.major),
                                                static_cast<std::uint32_t>(record.minor)};
    return info;
}

CudaDeviceInfo probe_device(std::int32_t ordinal) {
    ZelkCudaDeviceInfo record;
    // Zeroing first means any text field the query leaves unwritten starts with a NUL, and
    // field_text then turns it into the placeholder.
    std::memset(&record, 0, sizeof record);
    const std::int32_t status = zelk_cuda_device_info(ordinal, &record);
    CudaDeviceInfo info = device_info_from_record(ordinal, status, record);
    // Telemetry looks the device up by bus identifier, so without one there is nothing to find.
    if (!info.pci_bus_id) return info;
    // Sandbox builds read the emulated GPUs' temperatures from the emulated
    // management library, through the same calls as a real one.
    const char* library = *build_config::emulated_nvml_library != '\0'
                              ? build_config::emulated_nvml_library
                              : NVML_LIBRARY_NAME;
    info.telemetry = NvmlTelemetry::open(*info.pci_bus_id, library);
    return info;
}

std::optional<NvmlTelemetry> NvmlTelemetry::open(std::string_view pci_bus_id, const char* library) {
    using InitFn = ReturnCode (*)();
    using HandleFn = ReturnCode (*)(const char* pci_bus_id, void** device);

    const std::string bus_id(pci_bus_id); // NUL-terminated for the library
    // RTLD_NOW binds every symbol of the library at load, so a library that cannot be fully bound
    // fails here instead of at a later call.
    void* handle = dlopen(library, RTLD_NOW);
    if (handle == nullptr) return std::nullopt;
    const auto close_and_fail = [&]() -> std::optional<NvmlTelemetry> {
        dlclose(handle);
        return std::nullopt;
    };
    // All symbols are looked up before init runs, so these failures only need the library closed.
    // After init, a failure must also call shutdown, as the device lookup does.
    const auto init = reinterpret_cast<InitFn>(dlsym(handle, "nvmlInit_v2"));
    const auto shutdown = reinterpret_cast<ShutdownFn>(dlsym(handle, "nvmlShutdown"));
    if (init == nullptr || shutdown == nullptr) return close_and_fail();
    // The _v2 entry point is preferred and the unversioned one is the fallback; both are called
    // through HandleFn.
    auto by_pci = reinterpret_cast<HandleFn>(dlsym(handle, "nvmlDeviceGetHandleByPciBusId_v2"));
    if (by_pci == nullptr)
        by_pci = reinterpret_cast<HandleFn>(dlsym(handle, "nvmlDeviceGetHandleByPciBusId"));
    if (by_pci == nullptr) return close_and_fail();
    const auto temperature =
        reinterpret_cast<TemperatureFn>(dlsym(handle, "nvmlDeviceGetTemperature"));
    const auto power = reinterpret_cast<PowerUsageFn>(dlsym(handle, "nvmlDeviceGetPowerUsage"));
    // One sensor is enough. That is why temperature_ or power_usage_ may be null on a live handle,
    // and why every reader checks its own pointer.
    if (temperature == nullptr && power == nullptr) return close_and_fail();
    if (init() != 0) return close_and_fail();
    void* device = nullptr;
    if (by_pci(bus_id.c_str(), &device) != 0 || device == nullptr) {
        shutdown();
        return close_and_fail();
    }
    // From here the object owns both the loaded library and the init, and release undoes the two
    // when the last owner goes.
    NvmlTelemetry telemetry;
    telemetry.library_ = handle;
    telemetry.device_ = device;
    telemetry.shutdown_ = shutdown;
    telemetry.temperature_ = temperature;
    telemetry.power_usage_ = power;
    return telemetry;
}

// The source keeps a null library_, so its destructor's release does nothing, and shutdown and
// dlclose run once.
NvmlTelemetry::NvmlTelemetry(NvmlTelemetry&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      device_(std::exchange(other.device_, nullptr)),
      shutdown_(std::exchange(other.shutdown_, nullptr)),
      temperature_(std::exchange(other.temperature_, nullptr)),
      power_usage_(std::exchange(other.power_usage_, nullptr)) {}

NvmlTelemetry& NvmlTelemetry::operator=(NvmlTelemetry&& other) noexcept {
    // Self-move is skipped because release would close the library the object keeps. Otherwise the
    // held handle is released before the other's is taken.
    if (this != &other) {
        release();
        library_ = std::exchange(other.library_, nullptr);
        device_ = std::exchange(other.device_, nullptr);
        shutdown_ = std::exchange(other.shutdown_, nullptr);
        temperature_ = std::exchange(other.temperature_, nullptr);
        power_usage_ = std::exchange(other.power_usage_, nullptr);
    }
    return *this;
}

NvmlTelemetry::~NvmlTelemetry() { release(); }

void NvmlTelemetry::release() noexcept {
    // A null library_ marks a moved-from object. Wherever library_ is set, shutdown_ was set with
    // it, so this call never goes through a null pointer.
    if (library_ == nullptr) return;
    shutdown_();
    dlclose(library_);
    library_ = nullptr;
}

std::optional<std::uint32_t> read_temperature(const NvmlTelemetry& telemetry) {
    if (telemetry.temperature_ == nullptr) return std::nullopt;
    unsigned int celsius = 0;
    if (telemetry.temperature_(telemetry.device_, 0 /* the GPU die */, &celsius) != 0)
        return std::nullopt;
    return celsius;
}

std::optional<double> read_power_watts(const NvmlTelemetry& telemetry) {
    if (telemetry.power_usage_ == nullptr) return std::nullopt;
    unsigned int milliwatts = 0;
    if (telemetry.power_usage_(telemetry.device_, &milliwatts) != 0) return std::nullopt;
    // The library answers in milliwatts, so 215500 becomes 215.5 W.
    return milliwatts / 1000.0;
}

} // namespace zelk
