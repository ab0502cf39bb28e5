#pragma once
// Test-only control of the emulated CUDA runtime (host build only): how many
// devices it shows, and faults injected per device so that tests can drive
// every host-side check. Settings are process-wide; a test sets what it needs
// and clears it again (ScopedEmulatedFaults does both).
//
// To add a fault: add a field to DeviceFaults (default = no fault) and read it
// with device_faults(ordinal) where the emulation should misbehave.
//
// Sandbox builds (ZELK_EMULATED_ENVIRONMENT_FAULTS) also read faults from the
// environment once, so that tests of the built program can make one of its
// GPUs misbehave: ZELK_EMULATED_GPU_FAULTS is a comma list of
//   <ordinal>:<kind>[@<after>][x<times>]
// where <kind> is one of
//   hang          the search never returns (the worker blocks for good)
//   fail          the kernel launch fails ("unspecified launch failure", 719)
//   wrong-digest  the first candidate's digest has a bit flipped
//   find-nothing  the search reports no candidate at all
// <after> is the number of clean searches (launches for `fail`) before the
// fault is due (default 0; the program's start-up preflight is the first
// search), and <times> how many searches it affects (default: every later
// one). Anything else makes the emulated runtime fail to initialise, as an
// invalid ZELK_EMULATED_GPUS does. Temperatures come through the emulated
// management library (emulated_nvml.cpp), not through this header.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "zelk_reference.h"

namespace zelk::emulation {

// The runtime calls whose failure a test can inject.
enum class RuntimeCall {
    GetDeviceCount,
    GetDeviceProperties,
    DeviceGetPCIBusId,
    SetDevice,
    MemcpyToSymbol,
    Malloc,
    Free,
    Memset,
    Memcpy,
    EventCreate,
    EventCreateWithFlags,
    EventRecord,
    EventSynchronize,
    EventElapsedTime,
    EventDestroy,
    LaunchKernel,
};

// Fails the call with `code` once `skip` calls of that kind on the device have
// succeeded; every later call fails too.
// With `times` non-zero, only that many calls fail; later ones succeed again.
struct CallFault {
    int code = 0;
    unsigned skip = 0;
    unsigned times = 0;
};

// What a faulty search kernel can do to its result.
struct SearchFaults {
    bool wrong_digest = false;            // first record's digest has a bit flipped
    bool candidate_outside_batch = false; // first record's nonce is start + count
    bool wrong_generation = false;        // first record's generation is one less
    bool duplicate_candidate = false;     // second record repeats the first
    bool missing_candidate = false;       // the last candidate is dropped
    bool extra_count = false;             // candidate_count one more than the kernel found
    bool spurious_overflow = false;       // overflow flag set
    bool missing_overflow_flag = false;   // candidate_count at least 65, overflow clear
    unsigned slow_kernel_ms = 0;          // the kernel takes at least this long
    bool find_nothing = false;            // no candidate and no overflow reported
    bool hang = false;                    // the search never returns
    bool any() const {
        return wrong_digest || candidate_outside_batch || wrong_generation || duplicate_candidate ||
               missing_candidate || extra_count || spurious_overflow || missing_overflow_flag ||
               slow_kernel_ms != 0 || find_nothing || hang;
    }
};

struct DeviceFaults {
    // The runtime reports a name that fills the whole name buffer without a NUL.
    bool name_without_nul = false;
    // The runtime formats an empty PCI bus identifier.
    bool empty_pci_bus_id = false;
    // Runtime calls that fail (GetDeviceProperties and DeviceGetPCIBusId are
    // matched on the queried device, every other call on the thread's current
    // device). GetDeviceCount is not per device: see fail_device_count.
    std::map<RuntimeCall, CallFault> failing_calls;
    // Faults of a search, applied to the device's result after the kernel ran,
    // once `search_skip` searches on the device have run clean.
    SearchFaults search;
    unsigned search_skip = 0;
    unsigned search_times = 0; // searches the faults apply to once due; 0: every later one
    // Not a fault: the shape the device reports, its multiprocessors and the
    // blocks of any launch it holds resident on each (the launch's occupancy).
    int multiprocessors = 2;
    int resident_blocks = 2;
};

void set_device_faults(int ordinal, DeviceFaults faults);
// Called by the search launch after its kernel: applies the device's search
// faults, if any are due, to the device result buffer.
void apply_search_faults(int ordinal, const ZelkCudaJob& job, ZelkCudaResult& result);
DeviceFaults device_faults(int ordinal);
// Makes cudaGetDeviceCount fail with `code` (0 restores it).
void fail_device_count(int code);
// Overrides ZELK_EMULATED_GPUS for this process (a negative value removes the
// override).
void set_device_count(int count);
// Clears every fault and the device-count override.
void clear_faults();

// The faults of a ZELK_EMULATED_GPU_FAULTS text (format above), merged per
// device; absent when the text is malformed. Exposed for its tests.
std::optional<std::map<int, DeviceFaults>> parse_environment_faults(std::string_view text);

struct RuntimeCounters {
    std::uint64_t device_calls =
        0; // calls that touch a device (everything but errors and the count)
    std::uint64_t live_allocations = 0; // cudaMalloc not yet freed
    std::uint64_t live_events = 0;      // events not yet destroyed
};
RuntimeCounters runtime_counters();

// Clears every fault on construction and on destruction.
class ScopedEmulatedFaults {
public:
    ScopedEmulatedFaults() { clear_faults(); }
    ~ScopedEmulatedFaults() { clear_faults(); }
    ScopedEmulatedFaults(const ScopedEmulatedFaults&) = delete;
    ScopedEmulatedFaults& operator=(const ScopedEmulatedFaults&) = delete;
};

} // namespace zelk::emulation
