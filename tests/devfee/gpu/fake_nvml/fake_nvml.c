/* A stand-in for the NVIDIA management library, built by the tests in several
 * variants (which entry points it exports) and steered at run time through the
 * fake_nvml_* functions. It is loaded by path, never under the real name. */

#include <string.h>

/* Each *_result value is the status its entry point returns. The sensor calls write their reading
   only when that value is 0. */
static int init_result = 0;
static int handle_result = 0;
/* When null_handle is non-zero, the handle lookup returns a null handle while still returning
   handle_result. */
static int null_handle = 0;
static int temperature_result = 0;
static int power_result = 0;
static unsigned int temperature_celsius = 64;
static unsigned int power_milliwatts = 215500;
/* These counters and last-seen inputs let tests check how the library was called.
   fake_nvml_configure resets them. */
static int init_calls = 0;
static int shutdown_calls = 0;
static int last_sensor = -1;
static char last_bus_id[64];
/* The sensor functions accept only this variable's address as a handle and return 4 for any other. */
static int device_token;

/* This sets every status and reading and clears the recorded calls, so each scenario starts from a
   known state. */
void fake_nvml_configure(int init, int handle, int null_device, int temperature, int power,
                         unsigned int celsius, unsigned int milliwatts) {
    init_result = init;
    handle_result = handle;
    null_handle = null_device;
    temperature_result = temperature;
    power_result = power;
    temperature_celsius = celsius;
    power_milliwatts = milliwatts;
    init_calls = 0;
    shutdown_calls = 0;
    last_sensor = -1;
    last_bus_id[0] = '\0';
}
int fake_nvml_init_calls(void) { return init_calls; }
int fake_nvml_shutdown_calls(void) { return shutdown_calls; }
int fake_nvml_last_sensor(void) { return last_sensor; }
const char* fake_nvml_last_bus_id(void) { return last_bus_id; }

int nvmlInit_v2(void) {
    ++init_calls;
    return init_result;
}

#ifndef FAKE_NVML_NO_SHUTDOWN
int nvmlShutdown(void) {
    ++shutdown_calls;
    return 0;
}
#endif

static int get_handle(const char* bus_id, void** device) {
    /* strncpy copies at most 63 bytes and never writes the last byte of the static array, so the
       text stays terminated. The handle is written even when handle_result reports failure. */
    strncpy(last_bus_id, bus_id, sizeof last_bus_id - 1);
    *device = null_handle ? 0 : &device_token;
    return handle_result;
}

#ifdef FAKE_NVML_LEGACY_HANDLE
/* The build variant decides whether the lookup is exported under its plain name or the _v2 name. */
int nvmlDeviceGetHandleByPciBusId(const char* bus_id, void** device) {
    return get_handle(bus_id, device);
}
#else
int nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id, void** device) {
    return get_handle(bus_id, device);
}
#endif

#ifndef FAKE_NVML_NO_TEMPERATURE
int nvmlDeviceGetTemperature(void* device, int sensor, unsigned int* celsius) {
    /* The handle is checked before the sensor is recorded, so a rejected handle leaves last_sensor
       unchanged. */
    if (device != &device_token) return 4;
    last_sensor = sensor;
    /* On a configured failure the status is returned and *celsius is left unwritten. */
    if (temperature_result != 0) return temperature_result;
    *celsius = temperature_celsius;
    return 0;
}
#endif

#ifndef FAKE_NVML_NO_POWER
int nvmlDeviceGetPowerUsage(void* device, unsigned int* milliwatts) {
    if (device != &device_token) return 4;
    /* As with temperature, a configured failure returns before *milliwatts is written. */
    if (power_result != 0) return power_result;
    *milliwatts = power_milliwatts;
    return 0;
}
#endif
