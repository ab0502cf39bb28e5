#pragma once
// The parsed command line. Field order is the order of the options in --help.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/console_log.hpp"

namespace zelk {

// The defaults of the options that a mining run's configuration also holds
// (RunConfig): one value each, here.
namespace option_defaults {
inline constexpr std::uint32_t NONCES_PER_THREAD = 2;     // --cuda-nonces-per-thread
inline constexpr std::uint64_t MAX_SECONDS = 0;           // 0: no wall-clock limit
inline constexpr std::uint64_t HASHRATE_EVERY = 10;       // 0: only the final report
inline constexpr std::uint64_t SUBMIT_TIMEOUT_MS = 5000;  // --vesk-submit-timeout-ms
inline constexpr std::uint64_t MAX_JOB_AGE_SECONDS = 15;  // --vesk-max-job-age-seconds
inline constexpr std::uint64_t LONG_POLL_WAIT_MS = 15000; // --vesk-long-poll-wait-ms
} // namespace option_defaults

// One operator pool's own settings, from a [[pool]] table of the configuration
// file (all absent for pools given on the command line). A pool without key or
// key_file uses the primary's token, one without coinbase the primary's.
struct PoolSettings {
    std::optional<std::string> key; // a backup's own; the primary's is Cli::key
    std::optional<std::string> key_file;
    std::optional<std::string> coinbase; // a backup's own; the primary's is Cli::coinbase
    std::optional<std::string> ca_file;
    std::optional<std::string> pin_sha256;
    std::optional<std::string> proxy; // else Cli::proxy

    friend bool operator==(const PoolSettings&, const PoolSettings&) = default;
};

// What a GPU fault does to the run: end it (the default), or set the GPU
// aside and mine on with the others (--gpu-fault).
enum class GpuFaultPolicy : std::uint8_t { Exit, Quarantine };

struct Cli {
    std::string rpc;
    std::optional<std::string> key;
    std::string coinbase;
    bool mine_pool = false;
    bool devfee_info = false;
    std::optional<std::int32_t> cuda_device;
    std::optional<std::string> cuda_devices;
    bool list_cuda_devices = false;
    // One value for every selected GPU, or one per GPU in slot order.
    std::vector<std::uint32_t> cuda_nonces_per_thread{option_defaults::NONCES_PER_THREAD};
    std::optional<std::string> mining_start_nonce;
    std::uint64_t max_seconds = option_defaults::MAX_SECONDS;
    LogLevel log_level = LogLevel::Normal;
    ColorChoice color = ColorChoice::Auto;
    std::uint64_t hashrate_every = option_defaults::HASHRATE_EVERY;
    std::uint64_t vesk_submit_timeout_ms = option_defaults::SUBMIT_TIMEOUT_MS;
    std::uint64_t vesk_max_job_age_seconds = option_defaults::MAX_JOB_AGE_SECONDS;
    std::uint64_t vesk_long_poll_wait_ms = option_defaults::LONG_POLL_WAIT_MS;
    std::uint64_t offline_probe_nonces = 0;
    std::uint64_t offline_benchmark_nonces = 0;
    std::uint32_t offline_benchmark_warmups = 1;
    std::uint32_t offline_benchmark_repeats = 1;
    std::optional<std::string> api_bind;       // absent: no monitoring API
    std::optional<std::string> api_token;      // absent: ZELK_API_TOKEN when present
    std::optional<std::string> api_token_file; // excludes --api-token
    std::optional<std::string> api_tls_cert;   // with api_tls_key: HTTPS
    std::optional<std::string> api_tls_key;
    std::vector<std::string> rpc_backup; // --rpc-backup, in the order given
    std::optional<std::string> rig_name; // --rig-name; absent: the host name
    std::optional<std::string> proxy;    // --proxy: for every pool of both lanes
    std::optional<std::string> config;   // --config FILE
    bool print_config = false;
    // One per operator pool (rpc, then rpc_backup in order) when the
    // configuration file gave [[pool]] tables; else empty.
    std::vector<PoolSettings> pool_settings;

    // GPU protection: degrees Celsius, one value for every selected GPU or one
    // per GPU (empty: off), and the fault policy.
    std::vector<std::uint32_t> temp_limit;  // --temp-limit
    std::vector<std::uint32_t> temp_resume; // --temp-resume
    GpuFaultPolicy gpu_fault = GpuFaultPolicy::Exit;

    friend bool operator==(const Cli&, const Cli&) = default;
};

} // namespace zelk
