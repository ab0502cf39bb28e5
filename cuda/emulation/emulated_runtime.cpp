// The emulated CUDA runtime: devices, errors, memory, symbols and events.
// Kernel launches are in emulated_launch.cpp.

#include "cuda_emulation.hpp"
#include "emulated_faults.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

namespace zelk::emulation {
namespace {

// Upper bound on ordinals, shared by the ZELK_EMULATED_GPUS parse, which rejects larger counts,
// and the fault parser, which rejects ordinals at or above it.
constexpr int max_emulated_devices = 64;

// Sandbox builds only: faults named by ZELK_EMULATED_GPU_FAULTS, read once.
#if ZELK_EMULATED_ENVIRONMENT_FAULTS
constexpr bool environment_faults = true;
#else
// When this is false, the FaultState constructor ignores ZELK_EMULATED_GPU_FAULTS, and faults come
// only from set_device_faults.
constexpr bool environment_faults = false;
#endif

// Process-wide state of the emulated runtime: injected faults and their counters, device-count
// overrides, call counters, and the live allocation and event sets that validate pointers and
// handles. Every field is guarded by mutex.
struct FaultState {
    // Runs once, on first use through state(). A malformed value leaves faults empty and sets
    // environment_invalid. device_count turns that into -1, so every device call fails with an
    // initialization error until clear_faults.
    FaultState() {
        if (!environment_faults) return;
        const char* text = std::getenv("ZELK_EMULATED_GPU_FAULTS");
        if (text == nullptr || *text == '\0') return;
        if (auto parsed = parse_environment_faults(text))
            faults = std::move(*parsed);
        else
            environment_invalid = true;
    }
    std::mutex mutex;
    bool environment_invalid = false; // a malformed ZELK_EMULATED_GPU_FAULTS
    std::map<int, DeviceFaults> faults;
    // Keyed by (ordinal, call), so a fault's skip and times limits count only that call kind on
    // that device. set_device_faults resets one ordinal's entries.
    std::map<std::pair<int, RuntimeCall>, unsigned> passes; // calls that succeeded despite a fault
    std::map<std::pair<int, RuntimeCall>, unsigned> failures; // calls failed by a fault
    // Nonzero makes cudaGetDeviceCount fail with this code before any count is read. It is set by
    // fail_device_count.
    int device_count_error = 0;
    // When 0 or more, it takes the place of both the environment count and an invalid fault
    // environment in device_count. -1 means no override.
    int device_count_override = -1;
    RuntimeCounters counters;
    // Keyed by start address, so is_device_range can find the allocation at or below a pointer.
    // Sizes are the requested ones, 0 included.
    std::map<std::uintptr_t, std::size_t> allocations; // device memory: start -> size
    // Every live event. Handles not found here are rejected before they are dereferenced.
    std::set<const EmulatedEvent*> events;
    std::map<int, unsigned> clean_searches;  // searches that ran before a search fault was due
    std::map<int, unsigned> faulty_searches; // searches a due search fault was applied to
};

// A function-local static, so construction happens once, on the first call, and is thread-safe.
FaultState& state() {
    static FaultState s;
    return s;
}

// ZELK_EMULATED_GPUS, read once: a decimal count 0..64, default 1. Anything
// else makes the emulated runtime fail to initialise.
int environment_device_count() {
    // Each digit is checked against the bound as it is added, so a long string fails early instead
    // of overflowing int. For example, "12" gives 12 and "007" gives 7. "65" and "1000" give -1
    // once the value passes 64, and "-1" or "abc" give -1 at the first non-digit.
    static const int count = [] {
        const char* text = std::getenv("ZELK_EMULATED_GPUS");
        if (text == nullptr || *text == '\0') return 1;
        int value = 0;
        for (const char* p = text; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return -1;
            value = value * 10 + (*p - '0');
            if (value > max_emulated_devices) return -1;
        }
        return value;
    }();
    return count;
}

// The number of devices, or -1 when the runtime cannot initialise.
int device_count() {
    // Precedence: the override, then an invalid fault environment, then the ZELK_EMULATED_GPUS
    // count.
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.device_count_override >= 0) return s.device_count_override;
    if (s.environment_invalid) return -1;
    return environment_device_count();
}

// Per host thread, so one thread's cudaSetDevice or error leaves other threads' device and error
// untouched.
thread_local cudaError_t last_error = cudaSuccess;
thread_local int current_device = 0;

// Only failures overwrite last_error. A success leaves an earlier error in place until
// cudaGetLastError reads and clears it.
cudaError_t record(cudaError_t error) {
    if (error != cudaSuccess) last_error = error;
    return error;
}

// Checks an injected fault for a call on `device` and counts the call.
cudaError_t injected(RuntimeCall call, int device) {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    // Counts every call that passed enter's device checks, whether or not a fault applies.
    ++s.counters.device_calls;
    auto it = s.faults.find(device);
    if (it == s.faults.end()) return cudaSuccess;
    auto fault = it->second.failing_calls.find(call);
    // A code of 0 disables the entry without removing it.
    if (fault == it->second.failing_calls.end() || fault->second.code == 0) return cudaSuccess;
    // Example with skip 2 and times 1: calls 1 and 2 pass and raise passed to 2, call 3 fails with
    // the code, and call 4 onwards pass because failed has reached 1. With times 0, every call
    // after the skipped ones fails.
    unsigned& passed = s.passes[{device, call}];
    if (passed < fault->second.skip) {
        ++passed;
        return cudaSuccess;
    }
    unsigned& failed = s.failures[{device, call}];
    if (fault->second.times != 0 && failed >= fault->second.times) return cudaSuccess;
    ++failed;
    return static_cast<cudaError_t>(fault->second.code);
}

// Common entry of every call that works on a device: the runtime must be up and
// the device valid, then any injected fault applies.
cudaError_t enter(RuntimeCall call, int device) {
    // Checks run in this order: initialization, no device, invalid ordinal. Only a valid device
    // reaches injected, so an out-of-range call is not counted in device_calls.
    const int count = device_count();
    if (count < 0) return record(cudaErrorInitializationError);
    if (count == 0) return record(cudaErrorNoDevice);
    if (device < 0 || device >= count) return record(cudaErrorInvalidDevice);
    return record(injected(call, device));
}

// Whether [pointer, pointer + count) lies inside one live device allocation.
bool is_device_range(const void* pointer, std::size_t count) {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    // upper_bound finds the first allocation that starts after address, and stepping back gives
    // the last one starting at or before it. Example: with 0x100 bytes at 0x1000, pointer 0x10f0
    // with count 0x10 passes, but count 0x11 fails. The check uses subtractions, so no sum can
    // wrap.
    auto it = s.allocations.upper_bound(address);
    if (it == s.allocations.begin()) return false;
    --it;
    return address - it->first <= it->second && count <= it->second - (address - it->first);
}

// Separate from the state mutex, so symbol copies serialize among themselves without holding the
// state lock during memcmp and memcpy.
std::mutex& symbol_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

// Replaces the ordinal's whole fault set and clears its pass, failure and search counters, so skip
// and times count afresh from here. Other devices' counters stay as they are.
void set_device_faults(int ordinal, DeviceFaults faults) {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    s.faults[ordinal] = std::move(faults);
    std::erase_if(s.passes, [&](const auto& entry) { return entry.first.first == ordinal; });
    std::erase_if(s.failures, [&](const auto& entry) { return entry.first.first == ordinal; });
    s.clean_searches.erase(ordinal);
    s.faulty_searches.erase(ordinal);
}

// Returns a copy, so callers read fields without the lock. A device with no entry gets a
// default-constructed DeviceFaults.
DeviceFaults device_faults(int ordinal) {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.faults.find(ordinal);
    return it == s.faults.end() ? DeviceFaults{} : it->second;
}

// Uses the same skip/times scheme as injected, but per device rather than per call. With
// search_skip 1 and search_times 2, search 1 is clean, searches 2 and 3 are faulted, and later
// ones are clean. The flags are copied under the lock and applied after it is released.
void apply_search_faults(int ordinal, const ZelkCudaJob& job, ZelkCudaResult& result) {
    SearchFaults f;
    {
        FaultState& s = state();
        std::lock_guard lock(s.mutex);
        auto it = s.faults.find(ordinal);
        // A device whose search flags are all off does not advance either search counter.
        if (it == s.faults.end() || !it->second.search.any()) return;
        unsigned& clean = s.clean_searches[ordinal];
        if (clean < it->second.search_skip) {
            ++clean;
            return;
        }
        unsigned& faulty = s.faulty_searches[ordinal];
        if (it->second.search_times != 0 && faulty >= it->second.search_times) return;
        ++faulty;
        f = it->second.search;
    }
    // A hung device: the calling thread never comes back (and holds no lock).
    while (f.hang)
        std::this_thread::sleep_for(std::chrono::hours(1));
    // This runs before the other flags, so the edits below that need a written candidate do
    // nothing; extra_count and the overflow flags still apply.
    if (f.find_nothing) {
        result.candidate_count = 0;
        result.overflow = 0;
    }
    if (f.slow_kernel_ms != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(f.slow_kernel_ms));
    ZelkCudaCandidate* c = result.candidates;
    // candidate_count can exceed the array after an overflow, so it is clamped to capacity. Only
    // the first written entries are read or changed.
    const unsigned written = result.candidate_count < ZELK_CUDA_CANDIDATE_CAPACITY
                                 ? result.candidate_count
                                 : ZELK_CUDA_CANDIDATE_CAPACITY;
    // Flips one bit in byte 5 of the first candidate's digest.
    if (f.wrong_digest && written > 0) c[0].digest[5] ^= 0x10;
    if (f.candidate_outside_batch && written > 0) {
        // Builds the 128-bit start nonce and sets the first candidate to start + nonce_count, the
        // first nonce past the batch. The 128-bit sum carries across halves: lo all ones, hi 0 and
        // count 1 give lo 0 and hi 1.
        const unsigned __int128 start =
            ((unsigned __int128)job.start_nonce_hi << 64) | job.start_nonce_lo;
        const unsigned __int128 past = start + job.nonce_count;
        c[0].nonce_lo = (std::uint64_t)past;
        c[0].nonce_hi = (std::uint64_t)(past >> 64);
    }
    if (f.wrong_generation && written > 0) c[0].generation = job.generation - 1;
    // Needs two written candidates, because it overwrites the second with a copy of the first.
    if (f.duplicate_candidate && written > 1) c[1] = c[0];
    // Drops the last counted candidate and zeroes its slot when that slot lies inside the array. A
    // count above capacity is only decremented.
    if (f.missing_candidate && result.candidate_count > 0) {
        --result.candidate_count;
        if (result.candidate_count < ZELK_CUDA_CANDIDATE_CAPACITY)
            c[result.candidate_count] = ZelkCudaCandidate{};
    }
    // Raises the count without writing an entry, so the count claims one more candidate than was
    // written.
    if (f.extra_count) ++result.candidate_count;
    if (f.spurious_overflow) result.overflow = 1;
    // Forces the count to at least capacity + 1 and clears the overflow flag, so the result
    // reports more candidates than fit without saying it overflowed.
    if (f.missing_overflow_flag) {
        if (result.candidate_count < ZELK_CUDA_CANDIDATE_CAPACITY + 1) {
            result.candidate_count = ZELK_CUDA_CANDIDATE_CAPACITY + 1;
        }
        result.overflow = 0;
    }
}

namespace {

// A decimal number of at most 9 digits at the front of `text`, consumed.
std::optional<unsigned> take_number(std::string_view& text) {
    // At most 9 digits keeps the value below 10^9, so it fits in unsigned. A tenth digit
    // invalidates the number instead of splitting it. "123x" consumes 3 digits and leaves "x",
    // while "", "x" and "1234567890" fail.
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 9 && text[n] >= '0' && text[n] <= '9')
        value = value * 10 + static_cast<unsigned>(text[n++] - '0');
    if (n == 0 || (n < text.size() && text[n] >= '0' && text[n] <= '9')) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

// Adds one "<ordinal>:<kind>[@<after>][x<times>]" entry to `faults`.
bool add_environment_fault(std::string_view entry, std::map<int, DeviceFaults>& faults) {
    // Example: "2:fail@3x1" makes device 2's kernel launches pass 3 times, then fail once with
    // cudaErrorLaunchFailure. "0:hang" hangs every search on device 0. '@' must come before 'x',
    // "x0" is rejected, and any trailing text rejects the entry.
    const auto ordinal = take_number(entry);
    if (!ordinal || *ordinal >= static_cast<unsigned>(max_emulated_devices) ||
        !entry.starts_with(':'))
        return false;
    entry.remove_prefix(1);
    // The kind runs up to the first '@' or 'x', or to the end of the entry.
    const std::size_t kind_end = entry.find_first_of("@x");
    const std::string_view kind = entry.substr(0, kind_end);
    entry.remove_prefix(kind.size());
    unsigned after = 0;
    unsigned times = 0;
    if (entry.starts_with('@')) {
        entry.remove_prefix(1);
        const auto n = take_number(entry);
        if (!n) return false;
        after = *n;
    }
    if (entry.starts_with('x')) {
        entry.remove_prefix(1);
        const auto n = take_number(entry);
        if (!n || *n == 0) return false;
        times = *n;
    }
    if (!entry.empty()) return false;
    // The ordinal's entry is created before the kind is checked. An unknown kind still returns
    // false, and parse_environment_faults then discards the whole map.
    DeviceFaults& device = faults[static_cast<int>(*ordinal)];
    // "fail" gives its after and times to the launch call's own CallFault. The search counters are
    // not involved.
    if (kind == "fail") {
        device.failing_calls[RuntimeCall::LaunchKernel] =
            CallFault{cudaErrorLaunchFailure, after, times};
        return true;
    }
    if (kind == "hang") {
        device.search.hang = true;
    } else if (kind == "wrong-digest") {
        device.search.wrong_digest = true;
    } else if (kind == "find-nothing") {
        device.search.find_nothing = true;
    } else {
        return false;
    }
    // One device's search faults share one count of clean and faulty searches.
    device.search_skip = after;
    // A later hang, wrong-digest or find-nothing entry for the same ordinal overwrites these
    // limits. Flags set by earlier entries stay set.
    device.search_times = times;
    return true;
}

} // namespace

// Splits on commas, e.g. "0:hang,1:fail@2". If any piece fails, the whole value is rejected. An
// empty value or a trailing comma yields an empty entry, which take_number rejects.
std::optional<std::map<int, DeviceFaults>> parse_environment_faults(std::string_view text) {
    std::map<int, DeviceFaults> faults;
    while (true) {
        const std::size_t comma = text.find(',');
        if (!add_environment_fault(text.substr(0, comma), faults)) return std::nullopt;
        if (comma == std::string_view::npos) return faults;
        text.remove_prefix(comma + 1);
    }
}

// Stays in force until clear_faults. Only cudaGetDeviceCount returns it.
void fail_device_count(int code) {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    s.device_count_error = code;
}

// Any negative count removes the override.
void set_device_count(int count) {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    s.device_count_override = count < 0 ? -1 : count;
}

// Also clears environment_invalid. Environment faults are not re-read, so after this a malformed
// ZELK_EMULATED_GPU_FAULTS no longer blocks initialization. Counters, allocations and events are
// kept.
void clear_faults() {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    s.faults.clear();
    s.passes.clear();
    s.failures.clear();
    s.clean_searches.clear();
    s.faulty_searches.clear();
    s.environment_invalid = false;
    s.device_count_error = 0;
    s.device_count_override = -1;
}

// Copies the counters and takes the live allocation and event counts under one lock, so the
// snapshot is consistent.
RuntimeCounters runtime_counters() {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    RuntimeCounters c = s.counters;
    c.live_allocations = s.allocations.size();
    c.live_events = s.events.size();
    return c;
}

// Symbols live once in the process and every emulated device shares them. A
// copy that would not change the bytes is skipped, so that a second device's
// context creation (which uploads the same tables) never writes memory that a
// running kernel on the first device is reading.
cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_size, const void* src,
                           std::size_t count, std::size_t offset, cudaMemcpyKind kind) {
    if (cudaError_t e = enter(RuntimeCall::MemcpyToSymbol, current_device); e != cudaSuccess)
        return e;
    // offset is checked against symbol_size first, so the subtraction cannot wrap. Example: a
    // 64-byte symbol with offset 60 and count 8 is rejected. These checks come after enter, so an
    // injected fault takes precedence.
    if (src == nullptr || offset > symbol_size || count > symbol_size - offset)
        return record(cudaErrorInvalidValue);
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDefault)
        return record(cudaErrorInvalidMemcpyDirection);
    // Serializes symbol copies from different threads, so the compare and the write see a stable
    // target.
    std::lock_guard lock(symbol_mutex());
    auto* target = static_cast<unsigned char*>(symbol) + offset;
    if (std::memcmp(target, src, count) != 0) std::memcpy(target, src, count);
    return cudaSuccess;
}

} // namespace zelk::emulation

using namespace zelk::emulation;

// The object behind a cudaEvent_t handle: its creation flags, whether it has been recorded, and
// when it was last recorded.
struct EmulatedEvent {
    unsigned int flags = 0;
    bool recorded = false;
    std::chrono::steady_clock::time_point when{};
};

// Codes outside the switch, including injected ones, get the fallback text. Both launch-failure
// codes share one string.
const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
    case cudaSuccess:
        return "no error";
    case cudaErrorInvalidValue:
        return "invalid argument";
    case cudaErrorMemoryAllocation:
        return "out of memory";
    case cudaErrorInitializationError:
        return "initialization error";
    case cudaErrorLaunchFailure_Legacy:
        return "unspecified launch failure";
    case cudaErrorInvalidConfiguration:
        return "invalid configuration argument";
    case cudaErrorInvalidSymbol:
        return "invalid device symbol";
    case cudaErrorInvalidDevicePointer:
        return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection:
        return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver:
        return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice:
        return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice:
        return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle:
        return "invalid resource handle";
    case cudaErrorNotReady:
        return "device not ready";
    case cudaErrorIllegalAddress:
        return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources:
        return "too many resources requested for launch";
    case cudaErrorLaunchTimeout:
        return "the launch timed out and was terminated";
    case cudaErrorLaunchFailure:
        return "unspecified launch failure";
    case cudaErrorUnknown:
        return "unknown error";
    }
    return "unrecognized error code";
}

// Returns the calling thread's sticky error and resets it to success.
cudaError_t cudaGetLastError() {
    cudaError_t e = last_error;
    last_error = cudaSuccess;
    return e;
}

namespace zelk::emulation {
// Used by the launch helper, which lives in its own file.
cudaError_t record_launch_error(cudaError_t error) { return record(error); }
int current_emulated_device() { return current_device; }
// Launches go through the same device checks and counters on the thread's current device.
// RuntimeCall::LaunchKernel is the call that "fail" entries target.
cudaError_t enter_launch() { return enter(RuntimeCall::LaunchKernel, current_device); }
} // namespace zelk::emulation

// Only a null pointer fails; otherwise it reports version 0 with success.
cudaError_t cudaRuntimeGetVersion(int* version) {
    if (version == nullptr) return record(cudaErrorInvalidValue);
    *version = 0;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
    if (version == nullptr) return record(cudaErrorInvalidValue);
    *version = 0;
    return cudaSuccess;
}

// Zero is written first, so every failure below leaves *count at 0. There is no enter here, so
// this call is neither counted nor subject to per-call faults.
cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return record(cudaErrorInvalidValue);
    *count = 0;
    {
        FaultState& s = state();
        std::lock_guard lock(s.mutex);
        if (s.device_count_error != 0)
            return record(static_cast<cudaError_t>(s.device_count_error));
    }
    const int n = device_count();
    if (n < 0) return record(cudaErrorInitializationError);
    // An empty emulated machine answers zero devices with success, the case the
    // program must handle as well as the runtime's own no-device error.
    *count = n;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (prop == nullptr) return record(cudaErrorInvalidValue);
    // Counted and faultable like other device calls. The faults are read afterwards, as a copy.
    if (cudaError_t e = enter(RuntimeCall::GetDeviceProperties, device); e != cudaSuccess) return e;
    const DeviceFaults faults = device_faults(device);
    *prop = cudaDeviceProp{};
    // Fills the whole name array with 'E', leaving no terminator.
    if (faults.name_without_nul) {
        std::memset(prop->name, 'E', sizeof prop->name);
    } else {
        std::snprintf(prop->name, sizeof prop->name,
                      "ZELK CUDA emulation %d (CPU threads, not a GPU)", device);
    }
    // 8 GiB.
    prop->totalGlobalMem = std::size_t{8} << 30;
    prop->sharedMemPerBlock = 48 * 1024;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 0x7FFFFFFF;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->totalConstMem = 65536;
    prop->major = 8;
    prop->minor = 6;
    // Taken from the same DeviceFaults field that cudaDeviceGetAttribute returns, so the two
    // always agree.
    prop->multiProcessorCount = faults.multiprocessors;
    prop->pciDomainID = 0;
    // Bus 0x10 + device matches the identifier that cudaDeviceGetPCIBusId formats; device 2 gives
    // bus 0x12.
    prop->pciBusID = 0x10 + device;
    prop->pciDeviceID = 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device) {
    // Only the multiprocessor count is answered. There is no enter, so a fault-injected or
    // uncounted device still answers.
    if (value == nullptr || attribute != cudaDevAttrMultiProcessorCount)
        return record(cudaErrorInvalidValue);
    if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
    *value = device_faults(device).multiprocessors;
    return cudaSuccess;
}

// block_size must only be positive. The answer comes from the calling thread's current device.
cudaError_t emulated_occupancy(int* blocks, int block_size, std::size_t /*dynamic_shared_bytes*/) {
    if (blocks == nullptr || block_size <= 0) return record(cudaErrorInvalidValue);
    *blocks = device_faults(current_device).resident_blocks;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetPCIBusId(char* pci_bus_id, int len, int device) {
    if (pci_bus_id == nullptr || len <= 0) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter(RuntimeCall::DeviceGetPCIBusId, device); e != cudaSuccess) return e;
    if (device_faults(device).empty_pci_bus_id) {
        pci_bus_id[0] = '\0';
        return cudaSuccess;
    }
    // snprintf truncates to len. "0000:12:00.0" for device 2 needs len 13 including the
    // terminator.
    std::snprintf(pci_bus_id, static_cast<std::size_t>(len), "0000:%02x:00.0", 0x10 + device);
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (cudaError_t e = enter(RuntimeCall::SetDevice, device); e != cudaSuccess) return e;
    // Changes only after enter succeeds, so a failed or faulted call keeps the previous device.
    current_device = device;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** pointer, std::size_t size) {
    if (pointer == nullptr) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter(RuntimeCall::Malloc, current_device); e != cudaSuccess) return e;
    // A zero size still allocates one byte, so the pointer is unique and non-null; it is recorded
    // with size 0. The 256-byte alignment must match the one used in cudaFree.
    void* p = ::operator new (size == 0 ? 1 : size, std::align_val_t{256}, std::nothrow);
    if (p == nullptr) return record(cudaErrorMemoryAllocation);
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    s.allocations[reinterpret_cast<std::uintptr_t>(p)] = size;
    *pointer = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
    // Freeing null succeeds without enter, so it is neither counted nor faultable.
    if (pointer == nullptr) return cudaSuccess;
    if (cudaError_t e = enter(RuntimeCall::Free, current_device); e != cudaSuccess) return e;
    FaultState& s = state();
    {
        std::lock_guard lock(s.mutex);
        auto it = s.allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
        // Only exact start addresses match; a pointer into the middle of an allocation is
        // rejected.
        if (it == s.allocations.end()) return record(cudaErrorInvalidDevicePointer);
        s.allocations.erase(it);
    }
    ::operator delete (pointer, std::align_val_t{256});
    return cudaSuccess;
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t count) {
    if (cudaError_t e = enter(RuntimeCall::Memset, current_device); e != cudaSuccess) return e;
    // The range check comes after enter, so an injected fault wins over a bad range. The whole
    // range must lie inside one allocation.
    if (!is_device_range(pointer, count)) return record(cudaErrorInvalidValue);
    std::memset(pointer, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (cudaError_t e = enter(RuntimeCall::Memcpy, current_device); e != cudaSuccess) return e;
    if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
    // Host-to-host and Default check neither pointer. memmove tolerates overlapping ranges.
    const bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
        return record(cudaErrorInvalidMemcpyDirection);
    if ((dst_device && !is_device_range(dst, count)) ||
        (src_device && !is_device_range(src, count))) {
        return record(cudaErrorInvalidValue);
    }
    std::memmove(dst, src, count);
    return cudaSuccess;
}

namespace {
cudaError_t create_event(RuntimeCall call, cudaEvent_t* event, unsigned int flags) {
    if (event == nullptr) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter(call, current_device); e != cudaSuccess) return e;
    // Any flag bit other than these two is rejected, after enter has counted the call.
    if ((flags & ~(cudaEventBlockingSync | cudaEventDisableTiming)) != 0)
        return record(cudaErrorInvalidValue);
    // The handle is the object's address, registered under the lock so later calls can validate
    // it.
    auto* created = new (std::nothrow) EmulatedEvent{flags, false, {}};
    if (created == nullptr) return record(cudaErrorMemoryAllocation);
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    s.events.insert(created);
    *event = created;
    return cudaSuccess;
}

bool is_live_event(cudaEvent_t event) {
    FaultState& s = state();
    std::lock_guard lock(s.mutex);
    return s.events.contains(event);
}
} // namespace

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return create_event(RuntimeCall::EventCreate, event, cudaEventDefault);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    return create_event(RuntimeCall::EventCreateWithFlags, event, flags);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t) {
    if (cudaError_t e = enter(RuntimeCall::EventRecord, current_device); e != cudaSuccess) return e;
    if (!is_live_event(event)) return record(cudaErrorInvalidResourceHandle);
    // Launches are synchronous here, so the moment of recording is the moment
    // the event completes.
    event->when = std::chrono::steady_clock::now();
    event->recorded = true;
    return cudaSuccess;
}

// A record completes at once, so there is nothing to wait for; only the handle is validated.
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (cudaError_t e = enter(RuntimeCall::EventSynchronize, current_device); e != cudaSuccess)
        return e;
    if (!is_live_event(event)) return record(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (ms == nullptr) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter(RuntimeCall::EventElapsedTime, current_device); e != cudaSuccess)
        return e;
    if (!is_live_event(start) || !is_live_event(end)) return record(cudaErrorInvalidResourceHandle);
    // The call fails if either event was created with DisableTiming.
    if (((start->flags | end->flags) & cudaEventDisableTiming) != 0)
        return record(cudaErrorInvalidResourceHandle);
    // Both events must have been recorded. An end recorded before the start gives a negative time.
    if (!start->recorded || !end->recorded) return record(cudaErrorInvalidResourceHandle);
    *ms = std::chrono::duration<float, std::milli>(end->when - start->when).count();
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (cudaError_t e = enter(RuntimeCall::EventDestroy, current_device); e != cudaSuccess)
        return e;
    FaultState& s = state();
    {
        std::lock_guard lock(s.mutex);
        // The handle is unregistered under the lock before the delete. A second destroy of the
        // same handle finds nothing and fails instead of deleting twice.
        if (s.events.erase(event) == 0) return record(cudaErrorInvalidResourceHandle);
    }
    delete event;
    return cudaSuccess;
}
