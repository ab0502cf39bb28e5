/*
 * Renders a run snapshot as Prometheus text. metrics_text creates each metric family through a
 * factory lambda that appends it to a deque, fills the families in loops over the GPUs and the two
 * lanes, and finally writes them in the order they were created. Family keeps its sample lines as
 * text and writes its HELP and TYPE header only when it holds at least one sample, so a family
 * whose condition never held vanishes from the output. escape_label_value and format_sample_value
 * shape every sample line, and utf8_label keeps text labels valid UTF-8.
 */
#include "devfee/monitor/metrics_text.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace zelk {
namespace {

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// One metric family: its HELP and TYPE lines, then its samples. A family
// without samples writes nothing.
class Family {
public:
    // Holds views, not copies: every caller here passes string literals, so name, type and help
    // outlive the family.
    Family(std::string_view name, std::string_view type, std::string_view help)
        : name_(name), type_(type), help_(help) {}

    // A sample under the bare family name, with no suffix.
    Family& add(const Labels& labels, double value) { return add_sample({}, labels, value); }

    // A sample of the family under its name with `suffix` ("_bucket", ...).
    Family& add_sample(std::string_view suffix, const Labels& labels, double value) {
        // Builds one line: the name and suffix, an optional {label="value",...} block in the order
        // given, a space and the value. For example, name zelk_gpu_kernel_efficiency_ratio, labels
        // {gpu: "0"} and value 0.5 give zelk_gpu_kernel_efficiency_ratio{gpu="0"} 0.5. Label names
        // are written as given; only the values are escaped.
        samples_ += name_;
        samples_ += suffix;
        // An empty label list writes no braces at all, as the unlabelled process and total gauges
        // need.
        if (!labels.empty()) {
            samples_ += '{';
            bool first = true;
            for (const auto& [label, text] : labels) {
                // Commas go only between pairs, never before the first.
                if (!first) samples_ += ',';
                first = false;
                samples_ += label;
                samples_ += "=\"";
                samples_ += escape_label_value(text);
                samples_ += '"';
            }
            samples_ += '}';
        }
        samples_ += ' ';
        samples_ += format_sample_value(value);
        samples_ += '\n';
        return *this;
    }

    // An empty family appends nothing, so no header is ever written without samples under it.
    void write_to(std::string& out) const {
        if (samples_.empty()) return;
        // The help texts are fixed here and hold neither backslash nor line feed.
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, help_, name_, type_);
        out += samples_;
    }

private:
    std::string_view name_;
    std::string_view type_;
    std::string_view help_;
    // The sample lines added so far, each ending in a line feed, in the order they were added.
    std::string samples_;
};

// Used for the 128-bit nonce counts, which the format can only carry as floats.
double as_double(u128 value) { return static_cast<double>(value); }

// The ordinal as decimal text (ordinal 3 gives "3"); this is the gpu label of every per-GPU
// family.
std::string gpu_label(const SnapshotGpu& gpu) { return fmt::format("{}", gpu.ordinal); }

// Label values must be UTF-8; a driver's name that is not is shown escaped.
std::string utf8_label(std::string_view text) {
    return is_valid_utf8(text) ? std::string(text) : escape_invalid_utf8(text);
}

// Pairs each verdict label with the SnapshotLane counter it reads, so the shares loop emits all
// five verdicts through one member pointer. A new verdict needs only a new row here.
constexpr std::pair<std::string_view, std::uint64_t SnapshotLane::*> SHARE_RESULTS[] = {
    {"accepted", &SnapshotLane::accepted}, {"stale", &SnapshotLane::stale},
    {"rejected", &SnapshotLane::rejected}, {"duplicate", &SnapshotLane::duplicate},
    {"timeout", &SnapshotLane::timeout},
};

// The order of every lane loop: operator samples first, then developer.
constexpr Lane LANES[] = {Lane::Operator, Lane::Developer};

// Heat protection and quarantine of each GPU, in families of their own.
template <class MakeFamily> void write_gpu_protection(const RunSnapshot& s, MakeFamily& family) {
    Family& state = family("zelk_gpu_state", "gauge",
                           "What each GPU does: 1 for its state (mining, paused for heat, "
                           "quarantined after a fault, hung), 0 for the others.");
    Family& pauses = family("zelk_gpu_heat_pauses_total", "counter",
                            "Times heat protection paused one GPU at its temperature limit.");
    Family& quarantines = family("zelk_gpu_quarantines_total", "counter",
                                 "Times one GPU was quarantined after a fault.");
    Family& reason = family("zelk_gpu_quarantine_reason_info", "gauge",
                            "The error that quarantined a GPU last (always 1; GPUs never "
                            "quarantined have no sample).");
    for (const SnapshotGpu& gpu : s.gpus) {
        for (const std::string_view name : SNAPSHOT_GPU_STATES)
            state.add({{"gpu", gpu_label(gpu)}, {"state", std::string(name)}},
                      gpu.state == name ? 1 : 0);
        pauses.add({{"gpu", gpu_label(gpu)}}, static_cast<double>(gpu.heat_pauses));
        quarantines.add({{"gpu", gpu_label(gpu)}}, static_cast<double>(gpu.quarantines));
        // An empty reason means the GPU was never quarantined, so the info gauge writes no sample
        // for it.
        if (!gpu.quarantine_reason.empty())
            reason.add({{"gpu", gpu_label(gpu)}, {"reason", utf8_label(gpu.quarantine_reason)}}, 1);
    }
}

} // namespace

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        switch (ch) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += ch;
        }
    }
    return out;
}

// Non-finite values are checked first because the format spells them NaN, +Inf and -Inf. Finite
// values use fmt's default output.
std::string format_sample_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", value);
}

// Families appear in the order their factory call ran, not the order their samples were added. The
// per-GPU families are all created before the GPU loop and filled interleaved, yet each is written
// as one block. Families created under a condition, such as the process_ ones, exist only when
// that condition holds.
std::string metrics_text(const RunSnapshot& s) {
    // A deque, so that the families named below stay where they are as more are added.
    std::deque<Family> families;
    // The returned reference stays valid for the rest of the function, however many families
    // follow.
    auto family = [&families](std::string_view name, std::string_view type,
                              std::string_view help) -> Family& {
        return families.emplace_back(name, type, help);
    };

    // Info gauge with the constant value 1; all its information is in the labels, each passed
    // through utf8_label.
    family("zelk_build_info", "gauge",
           "Version, build, commit and CUDA versions of the miner, and the rig's name (always 1).")
        .add({{"version", utf8_label(s.version)},
              {"build", utf8_label(s.build)},
              {"commit", utf8_label(s.commit)},
              {"cuda_runtime", utf8_label(s.cuda_runtime)},
              {"cuda_driver", utf8_label(s.cuda_driver)},
              {"rig", utf8_label(s.rig)}},
             1);
    // The process families use the standard unprefixed Prometheus names and are left out entirely
    // when the snapshot carries no process stats.
    if (s.process) {
        const ProcessStats& p = *s.process;
        family("process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds.")
            .add({}, p.start_time_seconds);
        family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.")
            .add({}, p.cpu_seconds);
        family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
            .add({}, static_cast<double>(p.resident_memory_bytes));
        family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.")
            .add({}, static_cast<double>(p.virtual_memory_bytes));
        family("process_open_fds", "gauge", "Number of open file descriptors.")
            .add({}, static_cast<double>(p.open_fds));
        // No sample when max_fds is absent, which is the case when the descriptor limit is
        // unlimited.
        if (p.max_fds)
            family("process_max_fds", "gauge", "Maximum number of open file descriptors.")
                .add({}, static_cast<double>(*p.max_fds));
    }
    family("zelk_uptime_seconds", "gauge", "Time since the mining run started.")
        .add({}, s.uptime_seconds);
    Family& state = family("zelk_run_state", "gauge",
                           "State of the mining run: 1 for the current state, 0 for the others.");
    // Each index 0..RUN_STATE_COUNT-1 is cast to a RunState. The sample is 1 only where that state
    // equals s.state, so at most one sample is 1.
    for (std::size_t i = 0; i < RUN_STATE_COUNT; ++i) {
        const RunState each = static_cast<RunState>(i);
        state.add({{"state", std::string(run_state_name(each))}}, each == s.state ? 1 : 0);
    }

    Family& due = family("zelk_lane_due", "gauge",
                         "Lane whose fee phase is under way: 1 for the due lane, 0 for the other.");
    Family& completed = family("zelk_completed_nonces_total", "counter",
                               "Successfully completed GPU nonces credited to each lane.");
    // due is 1 only for the lane that equals s.due_lane; completed takes the operator or developer
    // counter by lane.
    for (Lane lane : LANES) {
        const Labels labels = {{"lane", std::string(lane_name(lane))}};
        due.add(labels, lane == s.due_lane ? 1 : 0);
        completed.add(labels, as_double(lane == Lane::Operator ? s.operator_completed
                                                               : s.developer_completed));
    }
    family("zelk_fee_phase_remainder_nonces", "gauge",
           "Nonces left in the due lane's phase of the fee schedule.")
        .add({}, as_double(s.phase_remainder));

    family("zelk_hashrate_hashes_per_second", "gauge",
           "Completed nonces per second of all GPUs over the last statistics window.")
        .add({}, s.totals.hashrate_hs);
    family("zelk_average_hashrate_hashes_per_second", "gauge",
           "Completed nonces per second of all GPUs since the run started.")
        .add({}, s.totals.average_hashrate_hs);
    // Divides the percent by 100 to match the _ratio unit: 87.5 percent becomes 0.875.
    family("zelk_kernel_efficiency_ratio", "gauge",
           "Wall-clock rate over kernel rate of all GPUs over the last window.")
        .add({}, s.totals.kernel_efficiency_percent / 100.0);

    Family& info = family("zelk_gpu_info", "gauge", "Name and PCI bus of each GPU (always 1).");
    Family& rate = family("zelk_gpu_hashrate_hashes_per_second", "gauge",
                          "Completed nonces per second of one GPU over the last window.");
    Family& average = family("zelk_gpu_average_hashrate_hashes_per_second", "gauge",
                             "Completed nonces per second of one GPU since the run started.");
    Family& efficiency =
        family("zelk_gpu_kernel_efficiency_ratio", "gauge",
               "Wall-clock rate over kernel rate of one GPU over the last window.");
    Family& gpu_completed = family("zelk_gpu_completed_nonces_total", "counter",
                                   "Nonces one GPU completed since the run started.");
    Family& kernel = family("zelk_gpu_kernel_seconds_total", "counter",
                            "Time one GPU spent in the search kernel since the run started.");
    Family& batch = family("zelk_gpu_batch_size_nonces", "gauge",
                           "Nonces per job that one GPU is given for the due lane.");
    Family& temperature = family("zelk_gpu_temperature_celsius", "gauge",
                                 "GPU die temperature, where the management library reports it.");
    Family& power = family("zelk_gpu_power_watts", "gauge",
                           "GPU power draw, where the management library reports it.");
    Family& gpu_shares = family("zelk_gpu_shares_total", "counter",
                                "Shares one GPU found that the pool answered, by verdict.");
    Family& candidates =
        family("zelk_gpu_candidates_total", "counter",
               "Qualifying nonces one GPU reported: submitted to the pool, or not (the job "
               "was over, a single-use job had its share, or the queues were full).");
    // One pass fills every per-GPU family created above. Each family still writes its own samples
    // together, in GPU order.
    for (const SnapshotGpu& gpu : s.gpus) {
        const Labels labels = {{"gpu", gpu_label(gpu)}};
        // gpu.shares[i] is read at the index of SNAPSHOT_SHARE_RESULTS[i], so both must keep the
        // same order.
        for (std::size_t i = 0; i < SNAPSHOT_SHARE_RESULTS.size(); ++i)
            gpu_shares.add(
                {{"gpu", gpu_label(gpu)}, {"result", std::string(SNAPSHOT_SHARE_RESULTS[i])}},
                static_cast<double>(gpu.shares[i]));
        // The clamp keeps not_submitted from wrapping around below zero. With 10 candidates and 12
        // submitted, submitted becomes 10 and not_submitted 0. With 10 and 7, the samples are 7
        // and 3.
        const std::uint64_t submitted = std::min(gpu.candidates_submitted, gpu.candidates);
        candidates.add({{"gpu", gpu_label(gpu)}, {"outcome", "submitted"}},
                       static_cast<double>(submitted));
        candidates.add({{"gpu", gpu_label(gpu)}, {"outcome", "not_submitted"}},
                       static_cast<double>(gpu.candidates - submitted));
        // A GPU with no bus id still gets its info sample, with an empty bus_id label.
        info.add({{"gpu", gpu_label(gpu)},
                  {"name", utf8_label(gpu.name)},
                  {"bus_id", utf8_label(gpu.bus_id.value_or(""))}},
                 1);
        rate.add(labels, gpu.hashrate_hs);
        average.add(labels, gpu.average_hashrate_hs);
        efficiency.add(labels, gpu.kernel_efficiency_percent / 100.0);
        gpu_completed.add(labels, as_double(gpu.completed));
        kernel.add(labels, gpu.kernel_seconds);
        batch.add(labels, static_cast<double>(gpu.batch_size));
        // Temperature and power are optional: a GPU that does not report one gets no sample, and
        // if no GPU reports it, the family writes nothing.
        if (gpu.temperature_celsius) temperature.add(labels, *gpu.temperature_celsius);
        if (gpu.power_watts) power.add(labels, *gpu.power_watts);
    }
    // Called after the per-GPU families are created, so its four families follow them in the
    // output.
    write_gpu_protection(s, family);

    // Expected vs observed candidates per GPU and lane.
    Family& expected_candidates =
        family("zelk_gpu_candidates_expected_total", "counter",
               "Candidates one GPU's completed nonces should have given at their jobs' "
               "targets (a sum of expectations), by lane.");
    Family& observed_candidates =
        family("zelk_gpu_candidates_observed_total", "counter",
               "Qualifying nonces one GPU reported, by lane: far below the expected "
               "count, the GPU's results are wrong.");
    // Reads both per-lane arrays by lane_index, giving two samples per GPU: operator, then
    // developer.
    for (const SnapshotGpu& gpu : s.gpus)
        for (Lane lane : LANES) {
            const Labels labels = {{"gpu", gpu_label(gpu)}, {"lane", std::string(lane_name(lane))}};
            expected_candidates.add(labels, gpu.candidates_expected[lane_index(lane)]);
            observed_candidates.add(labels,
                                    static_cast<double>(gpu.candidates_observed[lane_index(lane)]));
        }

    Family& lane_info =
        family("zelk_lane_info", "gauge", "Pool host and worker label of each lane (always 1).");
    Family& active =
        family("zelk_lane_active", "gauge", "1 while the GPUs mine this lane's job, else 0.");
    Family& shares =
        family("zelk_shares_total", "counter",
               "Shares answered by the pool, by verdict (timeout: no answer in time).");
    Family& pending = family("zelk_shares_pending", "gauge",
                             "Shares submitted to the pool and not answered yet.");
    Family& job_age =
        family("zelk_lane_job_age_seconds", "gauge", "Age of the lane's active job, by job kind.");
    Family& last_error = family("zelk_lane_last_error_uptime_seconds", "gauge",
                                "Run uptime at the lane's last pool error, by error kind.");
    Family& last_accepted =
        family("zelk_last_accepted_share_timestamp_seconds", "gauge",
               "When the lane's pool last accepted a share, since the Unix epoch.");
    Family& pool_up = family("zelk_pool_up", "gauge",
                             "1 when the pool's last template request was answered with a "
                             "template or \"preparing\", else 0 (pools asked at least once).");
    Family& pool_active =
        family("zelk_pool_active", "gauge", "1 for the pool the lane mines for now, else 0.");
    Family& errors = family("zelk_pool_errors_total", "counter",
                            "Failed pool requests by operation (template, submit) and kind.");
    Family& failovers =
        family("zelk_pool_failovers_total", "counter",
               "Moves of the lane to another of its pools, by the new pool's role.");
    Family& submit_rtt =
        family("zelk_share_submit_duration_seconds", "histogram",
               "Round trip of share submissions the pool answered or that timed out.");
    // The GPUs' wait for a lane.
    Family& waiting = family("zelk_lane_waiting_seconds", "gauge",
                             "How long the GPUs have waited for this due lane's work (0: not "
                             "waiting for it).");
    Family& waiting_reason =
        family("zelk_lane_waiting_reason", "gauge",
               "Why the GPUs wait for this lane: 1 for the current reason, 0 for the others "
               "(all 0: not waiting for it).");
    // Without a waiting reason, the lane reports 0 waiting seconds and a 0 for every reason
    // sample, as the help texts promise.
    for (Lane lane : LANES) {
        const SnapshotLane& l = s.lanes[lane_index(lane)];
        const std::string name(lane_name(lane));
        waiting.add({{"lane", name}}, l.waiting_reason ? l.waiting_seconds : 0.0);
        // Same one-hot pattern as the run state: each WaitReason index is cast and compared with
        // the lane's reason.
        for (std::size_t i = 0; i < WAIT_REASON_COUNT; ++i) {
            const WaitReason each = static_cast<WaitReason>(i);
            waiting_reason.add({{"lane", name}, {"reason", std::string(wait_reason_name(each))}},
                               l.waiting_reason == each ? 1 : 0);
        }
    }

    // Fills the remaining per-lane families. last_accepted, job_age and last_error get a sample
    // only when the snapshot holds the value.
    for (Lane lane : LANES) {
        const SnapshotLane& l = s.lanes[lane_index(lane)];
        const std::string name(lane_name(lane));
        const Labels labels = {{"lane", name}};
        if (l.last_accepted_unix_seconds) last_accepted.add(labels, *l.last_accepted_unix_seconds);
        for (const SnapshotPool& p : l.pools) {
            const Labels pool_labels = {{"lane", name},
                                        {"pool", utf8_label(p.pool)},
                                        {"role", p.primary ? "primary" : "backup"}};
            // An absent p.up gives no sample, so only pools with a known answer appear. Otherwise
            // the sample is 1 or 0.
            if (p.up) pool_up.add(pool_labels, *p.up ? 1 : 0);
            pool_active.add(pool_labels, p.active ? 1 : 0);
        }
        for (const SnapshotErrorCount& e : l.errors)
            errors.add({{"lane", name},
                        {"operation", utf8_label(e.operation)},
                        {"kind", utf8_label(e.kind)}},
                       static_cast<double>(e.count));
        // Failover counts are written for the operator lane only.
        if (lane == Lane::Operator) {
            failovers.add({{"lane", name}, {"to_role", "backup"}},
                          static_cast<double>(l.failovers_to_backup));
            failovers.add({{"lane", name}, {"to_role", "primary"}},
                          static_cast<double>(l.failovers_to_primary));
        }
        // The snapshot keeps a separate count per bucket, but the format wants counts up to each
        // bound, so the counts are summed as they go. Buckets past the last bound get le="+Inf".
        // For example, bounds {0.1, 0.5} and buckets {3, 5, 2} give 0.1→3, 0.5→8 and +Inf→10.
        const SnapshotHistogram& h = l.submit_rtt_seconds;
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < h.buckets.size(); ++i) {
            cumulative += h.buckets[i];
            const std::string le =
                i < h.bounds.size() ? format_sample_value(h.bounds[i]) : std::string("+Inf");
            submit_rtt.add_sample("_bucket", {{"lane", name}, {"le", le}},
                                  static_cast<double>(cumulative));
        }
        // _sum and _count are written only with at least one bucket, so a lane with an empty
        // histogram adds nothing to this family.
        if (!h.buckets.empty()) {
            submit_rtt.add_sample("_sum", labels, h.sum);
            submit_rtt.add_sample("_count", labels, static_cast<double>(h.count));
        }
        lane_info.add(
            {{"lane", name}, {"pool", utf8_label(l.pool)}, {"worker", utf8_label(l.worker)}}, 1);
        active.add(labels, l.active ? 1 : 0);
        // Reads each verdict counter through its member pointer from SHARE_RESULTS.
        for (const auto& [result, field] : SHARE_RESULTS)
            shares.add({{"lane", name}, {"result", std::string(result)}},
                       static_cast<double>(l.*field));
        pending.add(labels, static_cast<double>(l.pending));
        if (l.job)
            job_age.add({{"lane", name}, {"kind", utf8_label(l.job->kind)}}, l.job->age_seconds);
        if (l.last_error)
            last_error.add({{"lane", name}, {"kind", utf8_label(l.last_error->kind)}},
                           l.last_error->uptime_seconds);
    }

    // The reserve is only an initial size guess; the families are written in creation order.
    std::string out;
    out.reserve(8192);
    for (const Family& f : families)
        f.write_to(out);
    return out;
}

} // namespace zelk
