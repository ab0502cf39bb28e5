/*
 * Keeps the run's per-GPU statistics and turns them into console reports. Each GPU batch adds its
 * completed nonces and CUDA kernel time to the entry of its slot, and each snapshot checks those
 * per-GPU counts against the fee ledger's two lanes before anything is shown. Rates are taken
 * between two snapshots: wall-clock over the uptime window and GPU over kernel time. Each report
 * keeps its snapshot to pass back as `previous` for the next window. Candidate yields are tallied
 * per lane, and a Poisson lower-tail test flags a GPU that finds far fewer candidates than its
 * work should give.
 */
#include "devfee/coordinator/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "devfee/gpu/device_selection.hpp"
#include "saturating.hpp"

namespace zelk {
namespace {

// The window is never 0 seconds: at least the smallest positive normal double.
constexpr double MIN_WINDOW_SECONDS = std::numeric_limits<double>::min();

// Converts a nanosecond count to seconds as a double, so 1'500'000'000 ns gives 1.5.
double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// A kernel time that can be used: finite and not below zero (-0 counts as 0).
bool valid_time(double t) { return std::isfinite(t) && t >= 0.0; }

} // namespace

// Builds one entry per selected ordinal in the same order, so that entry i belongs to GPU slot i.
// Only the ordinal is set here; every counter keeps its default initial value.
std::vector<GpuStatsEntry> make_gpu_stats_entries(std::span<const std::uint32_t> ordinals) {
    std::vector<GpuStatsEntry> entries(ordinals.size());
    for (std::size_t i = 0; i < ordinals.size(); ++i)
        entries[i].ordinal = ordinals[i];
    return entries;
}

// Adds one batch result to its GPU's entry. A slot outside the entries or a kernel time that is
// negative, NaN or infinite fails before the entry is changed. The time arrives in milliseconds,
// so a 250 ms kernel adds 0.25 s to the entry's clock.
Result<void> record_gpu_result(std::span<GpuStatsEntry> entries, std::size_t slot,
                               std::uint64_t count, double kernel_ms) {
    if (slot >= entries.size()) {
        return fail(fmt::format("missing statistics entry for GPU slot {}", slot));
    }
    GpuStatsEntry& entry = entries[slot];
    if (!valid_time(kernel_ms)) {
        return fail(fmt::format("GPU{} returned invalid CUDA kernel time", entry.ordinal));
    }
    // An overflowing nonce count fails here, before either counter of the entry is written.
    const auto completed = checked_add(entry.completed, count);
    if (!completed) return fail("per-GPU completed nonce counter overflow");
    entry.completed = *completed;
    const double kernel_seconds = entry.kernel_seconds + kernel_ms / 1000.0;
    if (!std::isfinite(kernel_seconds)) return fail("per-GPU CUDA kernel clock overflow");
    entry.kernel_seconds = kernel_seconds;
    return {};
}

// The ledger's operator and developer totals together must equal the sum of the per-GPU counts,
// summed in 128 bits. A batch accounted in one book but not the other is therefore reported as an
// error instead of being shown as a rate.
Result<StatsSnapshot> take_snapshot(const FeeLedger& ledger, std::span<const GpuStatsEntry> entries,
                                    std::chrono::nanoseconds uptime) {
    const auto total = checked_add(ledger.operator_completed, ledger.developer_completed);
    if (!total) return fail("completed nonce counter overflow");
    u128 sum = 0;
    for (const auto& entry : entries) {
        const auto next = checked_add(sum, entry.completed);
        if (!next) return fail("per-GPU completed nonce sum overflow");
        sum = *next;
    }
    if (sum != *total) return fail("global and per-GPU completed nonce counters disagree");

    StatsSnapshot snapshot;
    snapshot.uptime = uptime;
    snapshot.total = *total;
    snapshot.gpus.reserve(entries.size());
    for (const auto& entry : entries) {
        snapshot.gpus.push_back(GpuSnapshot{entry.completed, entry.kernel_seconds, entry.ordinal});
    }
    return snapshot;
}

// With no previous snapshot, the window runs from uptime 0. Example: 600 million nonces in a 10 s
// window with 5 s of kernel time give 60 MH/s wall, 120 MH/s GPU and 50% efficiency.
Result<HashRates> compute_rates(const StatsSnapshot& current, const StatsSnapshot* previous) {
    // A snapshot taken with a different number of GPUs or a later uptime cannot be the start of
    // this window, so both are refused.
    if (previous) {
        if (previous->gpus.size() != current.gpus.size()) {
            return fail("GPU count changed during hashrate window");
        }
        if (current.uptime < previous->uptime) return fail("hashrate clock moved backwards");
    }
    const std::chrono::nanoseconds start =
        previous ? previous->uptime : std::chrono::nanoseconds{0};
    // Two snapshots with the same uptime would give a zero window. The floor keeps the division
    // finite instead.
    const double window = std::max(seconds_of(current.uptime - start), MIN_WINDOW_SECONDS);

    HashRates rates;
    rates.gpus.reserve(current.gpus.size());
    for (std::size_t i = 0; i < current.gpus.size(); ++i) {
        const GpuSnapshot& c = current.gpus[i];
        if (!valid_time(c.kernel_seconds)) {
            return fail(fmt::format("invalid accumulated CUDA kernel time for GPU slot {}", i));
        }
        u128 prev_completed = 0;
        double prev_kernel = 0.0;
        if (previous) {
            const GpuSnapshot& p = previous->gpus[i];
            // The kernel clock and the nonce count of each slot may only grow between the two
            // snapshots; a shrinking value fails the whole computation.
            if (!valid_time(p.kernel_seconds) || p.kernel_seconds > c.kernel_seconds) {
                return fail(fmt::format("CUDA kernel clock moved backwards for GPU slot {}", i));
            }
            if (c.completed < p.completed) {
                return fail("per-GPU completed nonce counter moved backwards");
            }
            prev_completed = p.completed;
            prev_kernel = p.kernel_seconds;
        }
        const double nonces = static_cast<double>(c.completed - prev_completed);
        const double kernel = c.kernel_seconds - prev_kernel;
        GpuRate rate;
        rate.wall_mhs = nonces / window / 1e6;
        // A GPU with no kernel time in the window gets a GPU rate of 0 and an efficiency of 0,
        // which avoids a division by zero.
        rate.gpu_mhs = kernel > 0.0 ? nonces / kernel / 1e6 : 0.0;
        rate.efficiency = rate.gpu_mhs > 0.0 ? rate.wall_mhs / rate.gpu_mhs * 100.0 : 0.0;
        rates.gpus.push_back(rate);
        // The overall GPU rate is the sum of the per-GPU rates, while the overall wall rate at the
        // end comes from the ledger total.
        rates.gpu_mhs += rate.gpu_mhs;
    }

    const u128 prev_total = previous ? previous->total : 0;
    if (current.total < prev_total) return fail("completed nonce counter moved backwards");
    rates.wall_mhs = static_cast<double>(current.total - prev_total) / window / 1e6;
    rates.efficiency = rates.gpu_mhs > 0.0 ? rates.wall_mhs / rates.gpu_mhs * 100.0 : 0.0;
    return rates;
}

// Floors to whole seconds before formatting, so an uptime of 61.9 s is shown as 61 s.
std::string format_uptime(std::chrono::nanoseconds uptime) {
    return clock_text(std::chrono::floor<std::chrono::seconds>(uptime).count());
}

// The device list must match the entries slot for slot. Per-GPU lines appear only when the count
// is not 1, and the summary line is tagged TOTAL in that case and STAT otherwise.
Result<ReportOutput> build_report(const ReportContext& ctx,
                                  std::span<const GpuReportDevice> devices) {
    if (devices.size() != ctx.entries.size())
        return fail("GPU statistics topology is inconsistent");
    auto snapshot = ZELK_TRY(take_snapshot(ctx.ledger, ctx.entries, ctx.uptime));
    auto rates = ZELK_TRY(compute_rates(snapshot, ctx.previous));

    ReportOutput out;
    const bool several = devices.size() != 1;
    if (several) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const GpuReportDevice& dev = devices[i];
            const GpuRate& rate = rates.gpus[i];
            std::string msg = dev.description;
            if (dev.pci_bus_id) msg += fmt::format("{}{}", SEP, *dev.pci_bus_id);
            msg += fmt::format("{}{:.1f} MH/s{}GPU {:.1f}", SEP, rate.wall_mhs, SEP, rate.gpu_mhs);
            if (dev.temperature_c) msg += fmt::format("{}{}\u00B0C", SEP, *dev.temperature_c);
            if (dev.power_watts) msg += fmt::format("{}{:.0f}W", SEP, *dev.power_watts);
            msg += fmt::format("{}eff {:.1f}%", SEP, rate.efficiency);
            out.lines.push_back({fmt::format("GPU{}", snapshot.gpus[i].ordinal), std::move(msg)});
        }
    }

    const LaneShareCounters& op = ctx.operator_lane.counters();
    const LaneShareCounters& dev = ctx.developer_lane.counters();
    std::string msg = fmt::format("{:.1f} MH/s{}GPU {:.1f}", rates.wall_mhs, SEP, rates.gpu_mhs);
    // With a single GPU there is no per-GPU line, so that GPU's bus id, temperature and power are
    // placed on the summary line instead.
    if (!several) {
        const GpuReportDevice& only = devices.front();
        if (only.pci_bus_id) msg += fmt::format("{}{}", SEP, *only.pci_bus_id);
        if (only.temperature_c) msg += fmt::format("{}{}\u00B0C", SEP, *only.temperature_c);
        if (only.power_watts) msg += fmt::format("{}{:.0f}W", SEP, *only.power_watts);
    } else {
        // A summed power figure is shown only when every device reports power. An empty device
        // list counts as not reporting.
        bool every_power = !devices.empty();
        double watts = 0.0;
        for (const auto& d : devices) {
            if (!d.power_watts)
                every_power = false;
            else
                watts += *d.power_watts;
        }
        if (every_power) msg += fmt::format("{}{:.0f}W", SEP, watts);
    }

    // Stale share is taken over every judged operator share. For example, 95 accepted, 5 stale and
    // no rejected or duplicate shares give 5.0%. With nothing judged, the share is 0 rather than a
    // division by zero.
    const std::uint64_t judged = saturating_sum(
        saturating_sum(saturating_sum(op.accepted, op.stale), op.rejected), op.duplicate);
    const double stale_share =
        judged == 0 ? 0.0 : static_cast<double>(op.stale) / static_cast<double>(judged) * 100.0;
    msg += fmt::format("{}eff {:.1f}%{}A {}{}S {} ({:.1f}%){}R {}", SEP, rates.efficiency, SEP,
                       op.accepted, SEP, op.stale, stale_share, SEP, op.rejected);

    const bool debug = ctx.console.level == LogLevel::Debug;
    // Each of these counters is printed only when it is non-zero, or always at debug level.
    const std::pair<const char*, std::uint64_t> optional_counts[] = {
        {"pending", ctx.operator_lane.in_flight()},
        {"duplicate", op.duplicate},
        {"timeout", op.timeout},
        {"queue_dropped", op.queue_dropped},
        {"limit_suppressed", op.limit_suppressed},
    };
    for (const auto& [name, value] : optional_counts) {
        if (value != 0 || debug) msg += fmt::format("{}{} {}", SEP, name, value);
    }
    if (!ctx.active_pool.empty()) msg += fmt::format("{}pool {}", SEP, ctx.active_pool);

    // The average since start is printed only in debug reports that are not the final one.
    if (!ctx.final_report && debug) {
        const double uptime = std::max(seconds_of(ctx.uptime), MIN_WINDOW_SECONDS);
        msg += fmt::format("{}avg {:.1f} MH/s", SEP,
                           static_cast<double>(snapshot.total) / uptime / 1e6);
    }

    // User and developer shares are percentages of all completed nonces. For example, 980 operator
    // and 20 developer nonces give user 98.0% and dev 2.0%. With nothing completed, both shares
    // are 0.
    if (ctx.final_report) {
        const double total = static_cast<double>(snapshot.total);
        const double user =
            snapshot.total == 0
                ? 0.0
                : static_cast<double>(ctx.ledger.operator_completed) / total * 100.0;
        const double developer =
            snapshot.total == 0
                ? 0.0
                : static_cast<double>(ctx.ledger.developer_completed) / total * 10000.0 / 100.0;
        msg += fmt::format("{}uptime {}{}user {:.1f}%{}dev {:.1f}%", SEP, format_uptime(ctx.uptime),
                           SEP, user, SEP, developer);
    }

    if (debug) {
        const LanePoolState& dl = ctx.developer_lane;
        // Uses positional arguments, so argument {0}, the separator, is repeated between all the
        // fields.
        msg += fmt::format(
            "{0}user_nonces {1}{0}user_expired {2}{0}user_timeout {3}"
            "{0}user_single_use_suppressed {4}{0}user_reusable_share_suppressed {5}"
            "{0}dev_nonces {6}{0}dev_A {7}{0}dev_S {8}{0}dev_R {9}{0}dev_duplicate {10}"
            "{0}dev_timeout {11}{0}dev_pending {12}{0}dev_queue_dropped {13}{0}dev_expired {14}"
            "{0}dev_single_use_suppressed {15}{0}dev_reusable_share_suppressed {16}"
            "{0}dev_limit_suppressed {17}{0}due {18}{0}remaining {19}{0}quantum {20}",
            SEP, ctx.ledger.operator_completed, op.expired, op.timeout, op.single_use_suppressed,
            op.reusable_share_suppressed, ctx.ledger.developer_completed, dev.accepted, dev.stale,
            dev.rejected, dev.duplicate, dev.timeout, dl.in_flight(), dev.queue_dropped,
            dev.expired, dev.single_use_suppressed, dev.reusable_share_suppressed,
            dev.limit_suppressed, lane_name(ctx.ledger.due_lane), ctx.ledger.phase_remainder,
            ctx.ledger.quantum);
    }
    if (ctx.final_report) {
        // The final report's per-GPU rows have a fixed layout: the candidates
        // found against those expected go on a line of their own per GPU
        // (one that completed nonces), before the summary line.
        for (const GpuStatsEntry& entry : ctx.entries) {
            const CandidateTally total = candidate_totals(entry);
            // Written this way, the test also skips a NaN expected value, not only zero.
            if (!(total.expected > 0.0)) continue;
            const CandidateTally& op_tally = entry.candidate_tally[lane_index(Lane::Operator)];
            const CandidateTally& dev_tally = entry.candidate_tally[lane_index(Lane::Developer)];
            out.lines.push_back(
                {fmt::format("GPU{}", entry.ordinal),
                 fmt::format("candidates observed {}{}expected {:.1f}{}operator {} / {:.1f}{}"
                             "developer {} / {:.1f}",
                             total.observed, SEP, total.expected, SEP, op_tally.observed,
                             op_tally.expected, SEP, dev_tally.observed, dev_tally.expected)});
        }
    }
    // The summary line is pushed last, after any per-GPU rows and candidate lines.
    out.lines.push_back({several ? "TOTAL" : "STAT", std::move(msg)});
    out.snapshot = std::move(snapshot);
    return out;
}

// Prints each built line in cyan under its tag. It returns only the snapshot, which the caller
// keeps as `previous` for the next report.
Result<StatsSnapshot> report_with_devices(const ReportContext& context,
                                          std::span<const GpuReportDevice> devices) {
    auto built = ZELK_TRY(build_report(context, devices));
    for (const auto& line : built.lines) {
        context.console.line(line.tag, LogColor::Cyan, line.message);
    }
    return std::move(built.snapshot);
}

// Telemetry is read only when the device has it. Otherwise temperature and power stay empty and
// the report leaves them out.
GpuReportDevice read_report_device(const CudaDeviceInfo& info) {
    GpuReportDevice device;
    device.description = describe_device(info);
    device.pci_bus_id = info.pci_bus_id;
    if (info.telemetry) {
        device.temperature_c = read_temperature(*info.telemetry);
        device.power_watts = read_power_watts(*info.telemetry);
    }
    return device;
}

// Device telemetry is read afresh on every report, once per device.
Result<StatsSnapshot> report(const ReportContext& context,
                             std::span<const CudaDeviceInfo> devices) {
    if (devices.size() != context.entries.size()) {
        return fail("GPU statistics topology is inconsistent");
    }
    std::vector<GpuReportDevice> read;
    read.reserve(devices.size());
    for (const auto& info : devices)
        read.push_back(read_report_device(info));
    return report_with_devices(context, read);
}

// Expected candidates grow by the completed nonces times the per-nonce probability. For example,
// 1e9 nonces at a probability of 1e-8 add 10. The observed count saturates instead of wrapping.
void record_candidate_yield(GpuStatsEntry& entry, Lane lane, std::uint64_t completed,
                            double probability, std::uint64_t observed) {
    CandidateTally& tally = entry.candidate_tally[lane_index(lane)];
    tally.expected += static_cast<double>(completed) * probability;
    saturating_add(tally.observed, observed);
}

// Adds the operator and developer tallies of one GPU together.
CandidateTally candidate_totals(const GpuStatsEntry& entry) {
    CandidateTally total;
    for (const CandidateTally& lane : entry.candidate_tally) {
        total.expected += lane.expected;
        saturating_add(total.observed, lane.observed);
    }
    return total;
}

// Returns the Poisson probability of seeing at most `observed` with mean `expected`. An expected
// value that is not positive, or not finite, or an observed count at or above the mean, gives 1.
// Example with mean 4 and k = 1: log_top = -4 + ln 4 - ln 1! ≈ -2.614, the sum becomes 1 + 1/4 =
// 1.25, and the result is e^-2.614 × 1.25 ≈ 0.092, which equals e^-4 × (1 + 4).
double few_candidates_probability(double expected, std::uint64_t observed) {
    const double k = static_cast<double>(observed);
    if (!(expected > 0.0) || !std::isfinite(expected) || k >= expected) return 1.0;
    // Below the mean the terms e^-m m^i / i! fall as i falls (term(i-1) =
    // term(i) x i/m), so the sum from i = k down is led by term(k): sum the
    // ratios to it until they no longer count, then scale by term(k), taken
    // in logarithms so that a large mean does not underflow e^-m.
    const double log_top = -expected + k * std::log(expected) - std::lgamma(k + 1.0);
    // Past a million terms (observed just below a mean of many millions),
    // the rest is bounded by a geometric series of the last ratio: the value
    // is then at most a little high, which only makes the warning rarer.
    double sum = 1.0;
    double term = 1.0;
    int terms = 0;
    for (double i = k; i >= 1.0; i -= 1.0) {
        const double ratio = i / expected;
        term *= ratio;
        sum += term;
        // Stops once a term can no longer change the sum at double precision.
        if (term < sum * 1e-17) break;
        if (++terms == 1'000'000) {
            sum += term * ratio / (1.0 - ratio);
            break;
        }
    }
    // The result is capped at 1, so rounding cannot return a probability above one.
    return std::min(1.0, std::exp(log_top + std::log(sum)));
}

bool implausibly_few_candidates(double expected, std::uint64_t observed) {
    // No candidates at all against a large enough expectation is flagged at once, without
    // computing the tail.
    if (observed == 0 && expected >= FEW_CANDIDATES_NONE_EXPECTED) return true;
    // Within three standard deviations below the mean the lower tail is above
    // 1e-4 whatever the mean (smallest, 1.3e-4, near a mean of 9 with none
    // observed), so the sum, which runs longer the larger the mean, is only
    // needed further down: this runs after every batch.
    if (static_cast<double>(observed) >= expected - 3.0 * std::sqrt(expected)) return false;
    return few_candidates_probability(expected, observed) < FEW_CANDIDATES_PROBABILITY;
}

// Returns a warning only when the GPU's combined tally is implausible and it was not already
// warned within FEW_CANDIDATES_REPEAT. This caps the warning rate per GPU even though the check
// runs after every batch.
std::optional<std::string> few_candidates_warning(GpuStatsEntry& entry,
                                                  std::chrono::steady_clock::time_point now) {
    const CandidateTally total = candidate_totals(entry);
    if (!implausibly_few_candidates(total.expected, total.observed)) return std::nullopt;
    if (entry.few_candidates_warned_at &&
        now - *entry.few_candidates_warned_at < FEW_CANDIDATES_REPEAT)
        return std::nullopt;
    // The time is stamped only when a warning is actually returned, so suppressed checks do not
    // push the next warning further out.
    entry.few_candidates_warned_at = now;
    return fmt::format("GPU{} found {} candidates where {:.1f} were expected{}chance {:.1e}{}its "
                       "results may be wrong (GPU, driver or overclock)",
                       entry.ordinal, total.observed, total.expected, SEP,
                       few_candidates_probability(total.expected, total.observed), SEP);
}

} // namespace zelk
