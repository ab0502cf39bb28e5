#pragma once
// Hashrate statistics of pool mining: per-GPU work counters, cumulative
// snapshots, rates over the window between two snapshots (against wall time and
// against kernel time), and the console report. Every counter is checked; a
// counter that goes backwards or disagrees with another is an error, never reset.
//
// Everything here runs on the scheduler thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_log.hpp"
#include "devfee/coordinator/fee_ledger.hpp"
#include "devfee/gpu/cuda_device.hpp"
#include "devfee/pool/lane_pool_state.hpp"
#include "devfee/support/lane.hpp"
#include "error.hpp"
#include "u128.hpp"

namespace zelk {

inline constexpr std::uint64_t INITIAL_BATCH_SIZE = 131072;

// The candidates a GPU's batches of one lane should have given (the sum of
// completed nonces x target_probability of each batch's job) and the
// qualifying nonces it reported for them.
struct CandidateTally {
    double expected = 0.0;
    std::uint64_t observed = 0;
};

// One GPU slot's counters; created at set-up, written only by the scheduler.
struct GpuStatsEntry {
    std::uint64_t operator_batch_size = INITIAL_BATCH_SIZE;
    std::uint64_t developer_batch_size = INITIAL_BATCH_SIZE;
    u128 completed = 0;
    double kernel_seconds = 0.0;            // sum of the kernel times of all completed jobs
    std::uint32_t ordinal = 0;              // CUDA ordinal
    std::uint64_t candidates = 0;           // qualifying nonces the GPU reported
    std::uint64_t candidates_submitted = 0; // of those, handed to a submission worker

    // Expected vs observed candidates (a GPU that finds nothing), per lane
    // (lane_index), and when the warning of too few was last written.
    std::array<CandidateTally, LANE_COUNT> candidate_tally{};
    std::optional<std::chrono::steady_clock::time_point> few_candidates_warned_at;

    [[nodiscard]] std::uint64_t& batch_size(Lane lane) {
        return lane == Lane::Operator ? operator_batch_size : developer_batch_size;
    }
    [[nodiscard]] std::uint64_t batch_size(Lane lane) const {
        return lane == Lane::Operator ? operator_batch_size : developer_batch_size;
    }
};

// One entry per selected GPU, in slot order.
std::vector<GpuStatsEntry> make_gpu_stats_entries(std::span<const std::uint32_t> ordinals);

// Accounts one successful job of `count` nonces that took `kernel_ms` in the kernel.
Result<void> record_gpu_result(std::span<GpuStatsEntry> entries, std::size_t slot,
                               std::uint64_t count, double kernel_ms);

// Expected vs observed candidates. A batch of `completed` nonces of `lane`
// whose job's target each digest meets with `probability`, in which the GPU
// reported `observed` qualifying nonces.
void record_candidate_yield(GpuStatsEntry& entry, Lane lane, std::uint64_t completed,
                            double probability, std::uint64_t observed);
// Both lanes together.
CandidateTally candidate_totals(const GpuStatsEntry& entry);

// P[X <= observed] for X Poisson with mean `expected`, when observed is below
// the mean; 1 at or above it (where it is at least 1/2, never implausible).
double few_candidates_probability(double expected, std::uint64_t observed);

// Observed is implausibly low for expected: none where at least
// FEW_CANDIDATES_NONE_EXPECTED were expected, or a lower-tail probability
// below FEW_CANDIDATES_PROBABILITY.
inline constexpr double FEW_CANDIDATES_NONE_EXPECTED = 10.0;
inline constexpr double FEW_CANDIDATES_PROBABILITY = 1e-6;
bool implausibly_few_candidates(double expected, std::uint64_t observed);

// The warning for a GPU whose candidates so far are implausibly few, at most
// once per FEW_CANDIDATES_REPEAT per GPU; records when it was given.
inline constexpr std::chrono::hours FEW_CANDIDATES_REPEAT{1};
std::optional<std::string> few_candidates_warning(GpuStatsEntry& entry,
                                                  std::chrono::steady_clock::time_point now);

struct GpuSnapshot {
    u128 completed = 0;
    double kernel_seconds = 0.0;
    std::uint32_t ordinal = 0;
};

struct StatsSnapshot {
    std::chrono::nanoseconds uptime{0};
    u128 total = 0; // operator + developer completed, from the ledger
    std::vector<GpuSnapshot> gpus;
};

Result<StatsSnapshot> take_snapshot(const FeeLedger& ledger, std::span<const GpuStatsEntry> entries,
                                    std::chrono::nanoseconds uptime);

struct GpuRate {
    double wall_mhs = 0.0;   // completed nonces over wall time
    double gpu_mhs = 0.0;    // completed nonces over kernel time
    double efficiency = 0.0; // wall / GPU, in percent
};

struct HashRates {
    std::vector<GpuRate> gpus;
    double wall_mhs = 0.0;
    double gpu_mhs = 0.0;
    double efficiency = 0.0;
};

// Rates over the window from `previous` to `current`; with no previous
// snapshot, from the start of the run (zero counters at uptime 0).
Result<HashRates> compute_rates(const StatsSnapshot& current, const StatsSnapshot* previous);

// What the report shows about one GPU besides its counters: its description,
// its PCI bus identifier and the sensor values read for this report.
struct GpuReportDevice {
    std::string description;
    std::optional<std::string> pci_bus_id;
    std::optional<std::uint32_t> temperature_c;
    std::optional<double> power_watts;
};

struct ReportContext {
    const FeeLedger& ledger;
    const LanePoolState& operator_lane;
    const LanePoolState& developer_lane;
    std::span<const GpuStatsEntry> entries;
    std::chrono::nanoseconds uptime{0};
    Console console;
    const StatsSnapshot* previous = nullptr; // none for the final report
    bool final_report = false;
    // The operator pool mined for, host[:port]; shown (" · pool <host>") only
    // when the run has backup pools, empty otherwise.
    std::string_view active_pool;
};

// The report's lines, without the time-of-day and tag layout: per-GPU lines
// (several GPUs only) and the summary line. Tags are "GPU{}" and "STAT"/"TOTAL".
struct ReportLine {
    std::string tag;
    std::string message;
};

struct ReportOutput {
    StatsSnapshot snapshot; // becomes the previous snapshot of the next window
    std::vector<ReportLine> lines;
};

// Builds the report from devices whose sensors were already read.
Result<ReportOutput> build_report(const ReportContext& context,
                                  std::span<const GpuReportDevice> devices);

// Builds the report and writes every line in cyan, whatever the log level.
// Returns the new snapshot.
Result<StatsSnapshot> report_with_devices(const ReportContext& context,
                                          std::span<const GpuReportDevice> devices);

// The description and bus identifier of a device with its sensors read now.
GpuReportDevice read_report_device(const CudaDeviceInfo& info);

// The statistics report: checks that there is one device record per GPU, reads
// every GPU's sensors, and writes the lines. Returns the new snapshot.
Result<StatsSnapshot> report(const ReportContext& context, std::span<const CudaDeviceInfo> devices);

// "{:02}:{:02}:{:02}" of whole hours (not wrapped at 24), minutes and seconds.
std::string format_uptime(std::chrono::nanoseconds uptime);

} // namespace zelk
