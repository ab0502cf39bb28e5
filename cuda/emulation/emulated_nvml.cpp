// The emulated GPUs' management library (sandbox builds only): a shared
// library with the entry points the program looks up in the NVIDIA management
// library, so that the temperatures of emulated GPUs reach the program through
// the very path real ones take (dlopen, device look-up by PCI bus identifier,
// nvmlDeviceGetTemperature).
//
// It answers only when ZELK_EMULATED_GPU_TEMPERATURES names a file; without it
// initialisation fails and the program sees no telemetry, as on a machine
// without the library. The file holds "<ordinal>=<celsius>" entries separated
// by white space or commas ("0=64 1=91") and is read again at every
// temperature query, so a test can change a temperature while the program
// runs. A GPU without an entry (or an unreadable or malformed file) has no
// reading: the query fails as a broken sensor's does, so a test leaves a GPU
// out of the file to make its temperature unreadable mid-run. There is no
// power reading.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr int max_devices = 64;
constexpr int nvml_success = 0;
constexpr int nvml_error_uninitialized = 1;
constexpr int nvml_error_invalid_argument = 2;
constexpr int nvml_error_not_supported = 3;
constexpr int nvml_error_not_found = 6;

// A device handle is the address of its slot here; the slot holds the ordinal.
int device_slots[max_devices];

const char* temperature_file() {
    const char* path = std::getenv("ZELK_EMULATED_GPU_TEMPERATURES");
    return path == nullptr || *path == '\0' ? nullptr : path;
}

// The emulated runtime formats bus identifiers "0000:%02x:00.0" with bus
// 0x10 + ordinal.
std::optional<int> ordinal_of_bus(const char* bus_id) {
    unsigned bus = 0;
    char tail[8] = {};
    if (std::sscanf(bus_id, "0000:%2x:00.%1s", &bus, tail) != 2 || std::strcmp(tail, "0") != 0)
        return std::nullopt;
    if (bus < 0x10 || bus >= 0x10u + max_devices) return std::nullopt;
    return static_cast<int>(bus - 0x10);
}

// The temperature of `ordinal` in the file, if it has one.
std::optional<unsigned> file_temperature(int ordinal) {
    const char* path = temperature_file();
    if (path == nullptr) return std::nullopt;
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    std::optional<unsigned> found;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(" \t\r\n,", at);
        const std::string entry = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        int device = -1;
        unsigned celsius = 0;
        char extra = 0;
        if (entry.empty()) continue;
        if (std::sscanf(entry.c_str(), "%d=%u%c", &device, &celsius, &extra) != 2)
            return std::nullopt; // a malformed file has no reading at all
        if (device == ordinal) found = celsius;
    }
    return found;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int nvmlInit_v2(void) {
    return temperature_file() == nullptr ? nvml_error_uninitialized : nvml_success;
}

__attribute__((visibility("default"))) int nvmlShutdown(void) { return nvml_success; }

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id,
                                                                            void** device) {
    if (bus_id == nullptr || device == nullptr) return nvml_error_invalid_argument;
    const std::optional<int> ordinal = ordinal_of_bus(bus_id);
    if (!ordinal) return nvml_error_not_found;
    device_slots[*ordinal] = *ordinal;
    *device = &device_slots[*ordinal];
    return nvml_success;
}

__attribute__((visibility("default"))) int nvmlDeviceGetTemperature(void* device, int sensor,
                                                                    unsigned int* celsius) {
    if (device == nullptr || celsius == nullptr || sensor != 0) return nvml_error_invalid_argument;
    const int ordinal = *static_cast<const int*>(device);
    const std::optional<unsigned> value = file_temperature(ordinal);
    if (!value) return nvml_error_not_supported;
    *celsius = *value;
    return nvml_success;
}

} // extern "C"
