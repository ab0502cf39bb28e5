// Telemetry through the management library, exercised on fake libraries that
// the tests build (tests/cuda/fake_nvml), never on a vendor file.

#include "devfee/gpu/cuda_device.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_config.hpp"

namespace zelk {
namespace {

// The test's own handle on a fake library: configures it and reads its counters.
class FakeNvml {
public:
    // A failed load is recorded as a test failure instead of stopping the test, so the constructor
    // still returns with handle_ null; RTLD_NOW resolves every symbol at load time.
    explicit FakeNvml(const char* path) : path_(path), handle_(dlopen(path, RTLD_NOW)) {
        if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
    }
    // This drops only the test's own reference. Because dlopen counts references per process, the
    // library stays loaded while NvmlTelemetry still holds its own.
    ~FakeNvml() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // Copying is deleted so that two objects never dlclose the same handle.
    FakeNvml(const FakeNvml&) = delete;
    FakeNvml& operator=(const FakeNvml&) = delete;

    // The tests pass 0 in each of the first five arguments for a step that should succeed, and a
    // nonzero value for one that should fail or, for null_device, give no handle. celsius and
    // milliwatts are the readings the library then reports.
    void configure(int init, int handle, int null_device, int temperature, int power,
                   unsigned celsius = 64, unsigned milliwatts = 215500) {
        using Fn = void (*)(int, int, int, int, int, unsigned, unsigned);
        // The function pointer type must match the exported signature exactly, because the cast
        // only reinterprets the address that dlsym returns.
        reinterpret_cast<Fn>(symbol("fake_nvml_configure"))(init, handle, null_device, temperature,
                                                            power, celsius, milliwatts);
    }
    // These counters live inside the loaded library. Opening the same path yields the same loaded
    // copy, so they include the calls made by NvmlTelemetry.
    int init_calls() { return call_int("fake_nvml_init_calls"); }
    int shutdown_calls() { return call_int("fake_nvml_shutdown_calls"); }
    int last_sensor() { return call_int("fake_nvml_last_sensor"); }
    // The returned C string is copied into a std::string at once.
    std::string last_bus_id() {
        return reinterpret_cast<const char* (*)()>(symbol("fake_nvml_last_bus_id"))();
    }
    // Drops the test's own reference; true when no other reference keeps the
    // library loaded.
    bool unload_and_check_gone() {
        // After the test's reference is closed, RTLD_NOLOAD returns a handle only if the library
        // is still resident, which means some other reference remains. That lookup adds a
        // reference of its own, so it is closed again to leave the count unchanged.
        dlclose(handle_);
        handle_ = nullptr;
        void* still = dlopen(path_, RTLD_NOW | RTLD_NOLOAD);
        if (still == nullptr) return true;
        dlclose(still);
        return false;
    }

private:
    // handle_ is null after unload_and_check_gone, so these helpers are only usable before that
    // call.
    void* symbol(const char* name) { return dlsym(handle_, name); }
    int call_int(const char* name) { return reinterpret_cast<int (*)()>(symbol(name))(); }

    // The path is not copied. It must outlive the object, and here it is always a build constant
    // or a Case entry.
    const char* path_;
    void* handle_;
};

// Every open receives this exact string, and the tests check that the library was handed it
// unchanged.
constexpr const char* bus = "0000:65:00.0";

// Two kinds of absence are checked. A path that cannot load makes open return nullopt. On a
// machine without the real library, probe_device still fills the basic device fields and leaves
// telemetry empty.
TEST(NvmlTelemetry, AbsentWithoutTheLibrary) {
    EXPECT_FALSE(NvmlTelemetry::open(bus, "/nonexistent/libnvidia-ml.so.1").has_value());
    // If the real library loads, absence cannot be observed, so the probe reference is closed and
    // the rest of the test is skipped.
    if (void* real = dlopen(NVML_LIBRARY_NAME, RTLD_NOW)) {
        dlclose(real);
        GTEST_SKIP() << "this machine has the management library";
    }
    const CudaDeviceInfo info = probe_device(0);
    EXPECT_TRUE(info.pci_bus_id && info.total_memory && info.compute_capability) << info.name;
    EXPECT_FALSE(info.telemetry.has_value());
}

// The library is configured to report 71 °C and 250125 mW. The expected 250.125 W is 250125 /
// 1000.
TEST(NvmlTelemetry, PresentReadsBothAndShutsDownOnceWhenDropped) {
    FakeNvml fake(ZELK_FAKE_NVML_FULL);
    fake.configure(0, 0, 0, 0, 0, 71, 250125);
    {
        std::optional<NvmlTelemetry> telemetry = NvmlTelemetry::open(bus, ZELK_FAKE_NVML_FULL);
        ASSERT_TRUE(telemetry.has_value());
        EXPECT_EQ(fake.init_calls(), 1);
        EXPECT_EQ(fake.last_bus_id(), bus);
        EXPECT_EQ(read_temperature(*telemetry), 71u);
        EXPECT_EQ(fake.last_sensor(), 0) << "sensor 0 is the GPU die";
        EXPECT_DOUBLE_EQ(read_power_watts(*telemetry).value(), 250.125);
        // Moving the record hands the initialisation over; it is not shut down twice.
        NvmlTelemetry moved = std::move(*telemetry);
        // Destroying the moved-from optional leaves the shutdown count at 0. The single shutdown
        // then comes when `moved` leaves the block.
        telemetry.reset();
        EXPECT_EQ(fake.shutdown_calls(), 0);
        EXPECT_EQ(read_temperature(moved), 71u);
    }
    EXPECT_EQ(fake.shutdown_calls(), 1);
    // This passes only if the telemetry also dlclosed its own handle when it was destroyed.
    EXPECT_TRUE(fake.unload_and_check_gone()) << "the telemetry closed its library handle";
}

// Each block builds its own FakeNvml on a different library build. With a missing reading entry
// point, open still succeeds and only that reading is absent.
TEST(NvmlTelemetry, PartialLibrariesAndFailingReads) {
    {
        FakeNvml fake(ZELK_FAKE_NVML_TEMPERATURE_ONLY);
        fake.configure(0, 0, 0, 0, 0, 55);
        auto telemetry = NvmlTelemetry::open(bus, ZELK_FAKE_NVML_TEMPERATURE_ONLY);
        ASSERT_TRUE(telemetry.has_value());
        EXPECT_EQ(read_temperature(*telemetry), 55u);
        EXPECT_FALSE(read_power_watts(*telemetry).has_value());
    }
    {
        FakeNvml fake(ZELK_FAKE_NVML_POWER_ONLY);
        // 1000 mW is expected to come back as exactly 1.0 W.
        fake.configure(0, 0, 0, 0, 0, 55, 1000);
        auto telemetry = NvmlTelemetry::open(bus, ZELK_FAKE_NVML_POWER_ONLY);
        ASSERT_TRUE(telemetry.has_value());
        EXPECT_FALSE(read_temperature(*telemetry).has_value());
        EXPECT_DOUBLE_EQ(read_power_watts(*telemetry).value(), 1.0);
    }
    {
        // Only the older device look-up: it is used instead.
        FakeNvml fake(ZELK_FAKE_NVML_LEGACY_HANDLE);
        fake.configure(0, 0, 0, 0, 0);
        auto telemetry = NvmlTelemetry::open(bus, ZELK_FAKE_NVML_LEGACY_HANDLE);
        ASSERT_TRUE(telemetry.has_value());
        // With only the older look-up exported, that look-up receives the same bus id.
        EXPECT_EQ(fake.last_bus_id(), bus);
    }
    {
        // The library answers with an error: the value is absent, not zero.
        FakeNvml fake(ZELK_FAKE_NVML_FULL);
        // Nonzero codes for the temperature and power steps make both reads fail.
        fake.configure(0, 0, 0, 3, 999);
        auto telemetry = NvmlTelemetry::open(bus, ZELK_FAKE_NVML_FULL);
        ASSERT_TRUE(telemetry.has_value());
        EXPECT_FALSE(read_temperature(*telemetry).has_value());
        EXPECT_FALSE(read_power_watts(*telemetry).has_value());
    }
}

// A library missing an entry point is refused before init, so both counts are 0. A failed init is
// never shut down. A failure after a successful init is shut down exactly once. In every case the
// library is unloaded afterwards.
TEST(NvmlTelemetry, FailuresLeaveNothingOpen) {
    struct Case {
        const char* what;
        const char* library;
        int init, handle, null_device;
        int expected_init_calls, expected_shutdowns;
    };
    const Case cases[] = {
        {"no shutdown entry point", ZELK_FAKE_NVML_NO_SHUTDOWN, 0, 0, 0, 0, 0},
        {"no reading entry point", ZELK_FAKE_NVML_NO_READINGS, 0, 0, 0, 0, 0},
        {"init fails", ZELK_FAKE_NVML_FULL, 1, 0, 0, 1, 0},
        {"device look-up fails", ZELK_FAKE_NVML_FULL, 0, 13, 0, 1, 1},
        {"device look-up gives no handle", ZELK_FAKE_NVML_FULL, 0, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        FakeNvml fake(c.library);
        // null_device and the result codes come straight from the table; both readings are left at
        // success.
        fake.configure(c.init, c.handle, c.null_device, 0, 0);
        EXPECT_FALSE(NvmlTelemetry::open(bus, c.library).has_value()) << c.what;
        EXPECT_EQ(fake.init_calls(), c.expected_init_calls) << c.what;
        EXPECT_EQ(fake.shutdown_calls(), c.expected_shutdowns) << c.what;
        EXPECT_TRUE(fake.unload_and_check_gone()) << c.what;
    }
}

#if ZELK_SANDBOX_RUN_OVERRIDES
// The emulated GPUs' management library of sandbox builds: it answers only with
// a temperature file, re-reads the file at every query, and reaches the
// program through probe_device like the real one.
TEST(NvmlTelemetry, EmulatedLibraryReadsTheTemperatureFileAtEveryQuery) {
    // A sandbox build must name its emulated library, so an empty name stops the test here.
    ASSERT_NE(*build_config::emulated_nvml_library, '\0');
    ::unsetenv("ZELK_EMULATED_GPU_TEMPERATURES");
    // With the variable unset, probing gives no telemetry at all.
    EXPECT_FALSE(probe_device(0).telemetry.has_value()) << "no file: no telemetry";

    const std::string path = ::testing::TempDir() + "zelk_emulated_temperatures";
    // Inside the lambda, ASSERT_NE returns only from the lambda, so a failed fopen does not end
    // the test.
    const auto write = [&](const char* text) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    // Entries are device=celsius pairs. Both the comma form here and the space-separated form
    // below are read, and device 0 gives 64.
    write("0=64, 1=91\n");
    ::setenv("ZELK_EMULATED_GPU_TEMPERATURES", path.c_str(), 1);
    CudaDeviceInfo info = probe_device(0);
    ASSERT_TRUE(info.telemetry.has_value());
    EXPECT_EQ(read_temperature(*info.telemetry), 64u);
    EXPECT_FALSE(read_power_watts(*info.telemetry).has_value());
    // The file is rewritten but the device is not probed again. The next read reporting 88 shows
    // that the file is re-read at each query.
    write("0=88 1=91");
    EXPECT_EQ(read_temperature(*info.telemetry), 88u);
    write("1=91");
    EXPECT_FALSE(read_temperature(*info.telemetry).has_value()) << "no entry for GPU0";
    write("0=oops");
    EXPECT_FALSE(read_temperature(*info.telemetry).has_value()) << "a malformed file";
    ::unsetenv("ZELK_EMULATED_GPU_TEMPERATURES");
    // The variable is unset before the file is removed, so a later probe in this process never
    // points at a deleted file.
    std::remove(path.c_str());
}
#endif

} // namespace
} // namespace zelk
