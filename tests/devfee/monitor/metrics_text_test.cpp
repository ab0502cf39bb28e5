// The /metrics body: exact lines of the fixture, the format's escaping and
// numbers, and the Prometheus project's own checker on the result.

#include "devfee/monitor/metrics_text.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "promtool_check.hpp"
#include "snapshot_fixture.hpp"

namespace zelk {
namespace {

// getline splits on '\n' and drops it, and a trailing newline adds no empty last line, so "a\nb\n"
// gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Matches whole lines only, so a prefix of a longer line does not count: "x 1" is not found in "x
// 10".
bool has_line(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Checks that each listed line appears somewhere, in any order; other lines may sit between them,
// and the output may hold lines not listed here. All values come from the two-GPU fixture.
TEST(MetricsText, LinesOfTheFixture) {
    const std::string text = metrics_text(test::two_gpu_snapshot());
    // The exposition format needs the last line to end in a newline.
    ASSERT_TRUE(text.ends_with('\n'));
    // A failing line prints together with the whole text, so the nearest written line can be
    // compared by eye.
    for (
        const char* line : {
            "# TYPE zelk_build_info gauge",
            R"m(zelk_build_info{version="0.2.5",build="host",commit="0123456789ab",cuda_runtime="12.4",cuda_driver="12.6",rig="rig7"} 1)m",
            "# TYPE process_start_time_seconds gauge",
            "process_start_time_seconds 1765000000.25",
            "# TYPE process_cpu_seconds_total counter",
            "process_cpu_seconds_total 12.5",
            "process_resident_memory_bytes 104857600",
            "process_virtual_memory_bytes 2147483648",
            "process_open_fds 17",
            "process_max_fds 1024",
            "# TYPE zelk_gpu_shares_total counter",
            R"m(zelk_gpu_shares_total{gpu="0",result="accepted"} 60)m",
            R"m(zelk_gpu_shares_total{gpu="0",result="stale"} 2)m",
            R"m(zelk_gpu_shares_total{gpu="0",result="timeout"} 2)m",
            R"m(zelk_gpu_shares_total{gpu="1",result="accepted"} 46)m",
            R"m(zelk_gpu_candidates_total{gpu="0",outcome="submitted"} 65)m",
            R"m(zelk_gpu_candidates_total{gpu="0",outcome="not_submitted"} 5)m",
            R"m(zelk_gpu_candidates_total{gpu="1",outcome="not_submitted"} 0)m",
            R"m(zelk_last_accepted_share_timestamp_seconds{lane="operator"} 1765000060.5)m",
            R"m(zelk_pool_up{lane="operator",pool="127.0.0.1:40123",role="primary"} 1)m",
            R"m(zelk_pool_up{lane="operator",pool="spare.example:443",role="backup"} 0)m",
            R"m(zelk_pool_active{lane="operator",pool="127.0.0.1:40123",role="primary"} 1)m",
            R"m(zelk_pool_active{lane="operator",pool="spare.example:443",role="backup"} 0)m",
            R"m(zelk_pool_active{lane="developer",pool="localhost:28443",role="primary"} 1)m",
            "# TYPE zelk_pool_errors_total counter",
            R"m(zelk_pool_errors_total{lane="operator",operation="template",kind="Preparing"} 4)m",
            R"m(zelk_pool_errors_total{lane="operator",operation="submit",kind="Timeout"} 3)m",
            R"m(zelk_pool_failovers_total{lane="operator",to_role="backup"} 1)m",
            R"m(zelk_pool_failovers_total{lane="operator",to_role="primary"} 1)m",
            "# TYPE zelk_share_submit_duration_seconds histogram",
            R"m(zelk_share_submit_duration_seconds_bucket{lane="operator",le="0.05"} 30)m",
            R"m(zelk_share_submit_duration_seconds_bucket{lane="operator",le="0.5"} 40)m",
            R"m(zelk_share_submit_duration_seconds_bucket{lane="operator",le="5"} 41)m",
            R"m(zelk_share_submit_duration_seconds_bucket{lane="operator",le="+Inf"} 44)m",
            R"m(zelk_share_submit_duration_seconds_sum{lane="operator"} 21.5)m",
            R"m(zelk_share_submit_duration_seconds_count{lane="operator"} 44)m",
            "zelk_uptime_seconds 61.5",
            R"m(zelk_run_state{state="starting"} 0)m",
            R"m(zelk_run_state{state="mining"} 1)m",
            R"m(zelk_run_state{state="waiting"} 0)m",
            R"m(zelk_run_state{state="paused"} 0)m",
            R"m(zelk_lane_due{lane="operator"} 1)m",
            R"m(zelk_lane_due{lane="developer"} 0)m",
            "# TYPE zelk_completed_nonces_total counter",
            R"m(zelk_completed_nonces_total{lane="operator"} 3000000)m",
            R"m(zelk_completed_nonces_total{lane="developer"} 4194304)m",
            "zelk_fee_phase_remainder_nonces 76691776",
            "zelk_hashrate_hashes_per_second 135000",
            "zelk_average_hashrate_hashes_per_second 130250.5",
            "zelk_kernel_efficiency_ratio 0.9775",
            R"m(zelk_gpu_info{gpu="0",name="ZELK CUDA emulation 0 (CPU threads, not a GPU)",bus_id="0000:10:00.0"} 1)m",
            R"m(zelk_gpu_info{gpu="1",name="ZELK CUDA emulation 1 (CPU threads, not a GPU)",bus_id=""} 1)m",
            "# TYPE zelk_gpu_hashrate_hashes_per_second gauge",
            R"m(zelk_gpu_hashrate_hashes_per_second{gpu="0"} 70000)m",
            R"m(zelk_gpu_hashrate_hashes_per_second{gpu="1"} 65000)m",
            R"m(zelk_gpu_average_hashrate_hashes_per_second{gpu="0"} 68250.5)m",
            R"m(zelk_gpu_kernel_efficiency_ratio{gpu="1"} 0.97)m",
            "# TYPE zelk_gpu_completed_nonces_total counter",
            R"m(zelk_gpu_completed_nonces_total{gpu="1"} 3194304)m",
            "# TYPE zelk_gpu_kernel_seconds_total counter",
            R"m(zelk_gpu_kernel_seconds_total{gpu="0"} 57.25)m",
            R"m(zelk_gpu_batch_size_nonces{gpu="1"} 65536)m",
            R"m(zelk_gpu_temperature_celsius{gpu="0"} 64)m",
            R"m(zelk_gpu_power_watts{gpu="0"} 212.5)m",
            "# TYPE zelk_gpu_state gauge",
            R"m(zelk_gpu_state{gpu="0",state="mining"} 1)m",
            R"m(zelk_gpu_state{gpu="0",state="quarantined"} 0)m",
            R"m(zelk_gpu_state{gpu="1",state="mining"} 0)m",
            R"m(zelk_gpu_state{gpu="1",state="paused"} 0)m",
            R"m(zelk_gpu_state{gpu="1",state="quarantined"} 1)m",
            R"m(zelk_gpu_state{gpu="1",state="hung"} 0)m",
            "# TYPE zelk_gpu_heat_pauses_total counter",
            R"m(zelk_gpu_heat_pauses_total{gpu="1"} 1)m",
            "# TYPE zelk_gpu_quarantines_total counter",
            R"m(zelk_gpu_quarantines_total{gpu="0"} 0)m",
            R"m(zelk_gpu_quarantines_total{gpu="1"} 2)m",
            R"m(zelk_gpu_quarantine_reason_info{gpu="1",reason="GPU1 search failed: CUDA error 719: unspecified launch failure"} 1)m",
            R"m(zelk_lane_info{lane="operator",pool="127.0.0.1:40123",worker="rig7"} 1)m",
            R"m(zelk_lane_active{lane="operator"} 1)m",
            R"m(zelk_lane_active{lane="developer"} 0)m",
            "# TYPE zelk_shares_total counter",
            R"m(zelk_shares_total{lane="operator",result="accepted"} 38)m",
            R"m(zelk_shares_total{lane="operator",result="stale"} 2)m",
            R"m(zelk_shares_total{lane="operator",result="rejected"} 1)m",
            R"m(zelk_shares_total{lane="operator",result="duplicate"} 0)m",
            R"m(zelk_shares_total{lane="operator",result="timeout"} 3)m",
            R"m(zelk_shares_total{lane="developer",result="accepted"} 68)m",
            R"m(zelk_shares_pending{lane="operator"} 1)m",
            R"m(zelk_lane_job_age_seconds{lane="operator",kind="ReusableShareJob"} 4.5)m",
            R"m(zelk_lane_last_error_uptime_seconds{lane="operator",kind="Stale"} 42.25)m",
        })
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    // Sensors that were not read are left out, not written as zero.
    EXPECT_FALSE(has_line(text, R"m(zelk_gpu_temperature_celsius{gpu="1"} 0)m"));
    // Searching for the name with its label prefix shows that GPU 1 has no power sample at all,
    // where the temperature check above only rules out a written zero.
    EXPECT_EQ(text.find(R"m(zelk_gpu_power_watts{gpu="1"})m"), std::string::npos);
    // A GPU never quarantined has no reason.
    EXPECT_EQ(text.find(R"m(zelk_gpu_quarantine_reason_info{gpu="0")m"), std::string::npos);
    // Neither is the job age of a lane without a job, a time of a share never
    // accepted, nor whether a pool never asked is up; the developer lane has
    // no failover.
    for (const char* absent :
         {R"m(zelk_lane_job_age_seconds{lane="developer")m",
          R"m(zelk_last_accepted_share_timestamp_seconds{lane="developer")m",
          R"m(zelk_pool_up{lane="developer")m", R"m(zelk_pool_failovers_total{lane="developer")m"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

// A waiting_seconds sample is written for every lane, and waiting_reason samples for every reason,
// whether or not the run is waiting.
TEST(MetricsText, WaitingSecondsAndReasonPerLane) {
    RunSnapshot s = test::two_gpu_snapshot();
    std::string text = metrics_text(s);
    // Not waiting: every lane at 0 seconds and no reason set.
    for (const char* line :
         {R"m(zelk_lane_waiting_seconds{lane="operator"} 0)m",
          R"m(zelk_lane_waiting_seconds{lane="developer"} 0)m",
          R"m(zelk_lane_waiting_reason{lane="developer",reason="unreachable"} 0)m",
          R"m(zelk_lane_waiting_reason{lane="developer",reason="no_work"} 0)m"})
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    // Only the developer lane is given a reason and a duration; the operator lane keeps its
    // defaults.
    s.state = RunState::WaitingForDueLane;
    s.lanes[lane_index(Lane::Developer)].waiting_reason = WaitReason::Preparing;
    s.lanes[lane_index(Lane::Developer)].waiting_seconds = 75.25;
    text = metrics_text(s);
    // Once waiting, only the developer lane's preparing reason is 1, and every other reason of
    // that lane, as well as the operator lane's preparing, stays 0, so each lane marks at most one
    // reason.
    for (const char* line :
         {"# TYPE zelk_lane_waiting_seconds gauge", "# TYPE zelk_lane_waiting_reason gauge",
          R"m(zelk_lane_waiting_seconds{lane="operator"} 0)m",
          R"m(zelk_lane_waiting_seconds{lane="developer"} 75.25)m",
          R"m(zelk_lane_waiting_reason{lane="developer",reason="no_work"} 0)m",
          R"m(zelk_lane_waiting_reason{lane="developer",reason="unreachable"} 0)m",
          R"m(zelk_lane_waiting_reason{lane="developer",reason="pool_error"} 0)m",
          R"m(zelk_lane_waiting_reason{lane="developer",reason="preparing"} 1)m",
          R"m(zelk_lane_waiting_reason{lane="developer",reason="unusable_work"} 0)m",
          R"m(zelk_lane_waiting_reason{lane="operator",reason="preparing"} 0)m"})
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
}

// With the run paused, paused is 1 and every other state listed is 0, stopping included, so
// exactly one state sample carries a 1.
TEST(MetricsText, OneRunStateAtATime) {
    RunSnapshot s = test::two_gpu_snapshot();
    s.state = RunState::Paused;
    const std::string text = metrics_text(s);
    for (const char* line :
         {R"m(zelk_run_state{state="paused"} 1)m", R"m(zelk_run_state{state="mining"} 0)m",
          R"m(zelk_run_state{state="waiting"} 0)m", R"m(zelk_run_state{state="starting"} 0)m",
          R"m(zelk_run_state{state="stopping"} 0)m"})
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
}

// Each GPU has one entry per lane, operator first and then developer, so {20.5, 1.25} become gpu
// 0's operator and developer samples; GPU 1, left unset, writes 0 for both lanes.
TEST(MetricsText, ExpectedAndObservedCandidatesPerGpuAndLane) {
    RunSnapshot s = test::two_gpu_snapshot();
    s.gpus[0].candidates_expected = {20.5, 1.25};
    s.gpus[0].candidates_observed = {19, 2};
    const std::string text = metrics_text(s);
    for (const char* line :
         {"# TYPE zelk_gpu_candidates_expected_total counter",
          "# TYPE zelk_gpu_candidates_observed_total counter",
          R"m(zelk_gpu_candidates_expected_total{gpu="0",lane="operator"} 20.5)m",
          R"m(zelk_gpu_candidates_expected_total{gpu="0",lane="developer"} 1.25)m",
          R"m(zelk_gpu_candidates_observed_total{gpu="0",lane="operator"} 19)m",
          R"m(zelk_gpu_candidates_observed_total{gpu="0",lane="developer"} 2)m",
          R"m(zelk_gpu_candidates_expected_total{gpu="1",lane="operator"} 0)m",
          R"m(zelk_gpu_candidates_observed_total{gpu="1",lane="developer"} 0)m"})
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
}

// With no process stats there is no line containing "process_" at all, so every process family is
// left out, not written empty.
TEST(MetricsText, WithoutProcessStatsNoProcessFamilies) {
    RunSnapshot s = test::two_gpu_snapshot();
    s.process.reset();
    EXPECT_EQ(metrics_text(s).find("process_"), std::string::npos);
    s.process = ProcessStats{};
    s.process->max_fds.reset(); // unlimited: no maximum to show
    const std::string text = metrics_text(s);
    // Default ProcessStats write their zero open-fd count, so a zero is still written when stats
    // exist.
    EXPECT_TRUE(has_line(text, "process_open_fds 0")) << text;
    EXPECT_EQ(text.find("process_max_fds"), std::string::npos);
}

// Walks the lines in order, tracking the family named by the last HELP line: each family must have
// exactly one HELP, then its TYPE, then only its own samples.
TEST(MetricsText, EveryFamilyOnceWithHelpAndTypeBeforeItsSamples) {
    const std::string text = metrics_text(test::two_gpu_snapshot());
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::string current;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with("# HELP ")) {
            // The name runs from just after "# HELP " (7 characters) up to the next space.
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(helped.insert(name).second) << "second HELP for " << name;
            current = name;
        } else if (line.starts_with("# TYPE ")) {
            const std::string rest = line.substr(7);
            const std::string name = rest.substr(0, rest.find(' '));
            // A TYPE must name the same family as the HELP just before it.
            EXPECT_EQ(name, current) << "TYPE without its HELP: " << line;
            // emplace fails on a second TYPE for the same name, and the expectation then reports
            // it.
            EXPECT_TRUE(types.emplace(name, rest.substr(rest.find(' ') + 1)).second) << name;
        } else {
            // A sample name ends at the first '{' or space, so
            // `zelk_gpu_state{gpu="0",state="mining"} 1` gives zelk_gpu_state.
            std::string name = line.substr(0, line.find_first_of("{ "));
            // A histogram's samples use three suffixed names; each is mapped back to the family
            // name so it passes the check, e.g. zelk_share_submit_duration_seconds_bucket becomes
            // zelk_share_submit_duration_seconds.
            if (types[current] == "histogram")
                for (const char* suffix : {"_bucket", "_sum", "_count"})
                    if (name == current + suffix) name = current;
            EXPECT_EQ(name, current) << "sample outside its family: " << line;
        }
    }
    // A name must end in _total exactly when its type is counter, so a counter without the suffix
    // or a gauge with it both fail.
    for (const auto& [name, type] : types) {
        EXPECT_TRUE(name.starts_with("zelk_") || name.starts_with("process_")) << name;
        EXPECT_EQ(name.ends_with("_total"), type == "counter") << name << " " << type;
        EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << name;
    }
    // A floor on the count keeps the checks above from passing on a text with almost no families.
    EXPECT_GE(types.size(), 20u);
}

// A double quote, a backslash and a newline each become a backslash sequence; "\\n", a real
// backslash followed by n, becomes two backslashes and n, so it cannot be read as an escaped
// newline.
TEST(MetricsText, LabelValuesAreEscaped) {
    EXPECT_EQ(escape_label_value(R"m(plain)m"), "plain");
    EXPECT_EQ(escape_label_value("a\"b\\c\nd"), R"m(a\"b\\c\nd)m");
    EXPECT_EQ(escape_label_value("\\n"), R"m(\\n)m");
    RunSnapshot s = test::two_gpu_snapshot();
    s.gpus[1].name = "GPU \"X\" \\ two\nlines";
    // The byte 0xff can never appear in valid UTF-8.
    s.lanes[1].worker = "bad \xff";
    const std::string text = metrics_text(s);
    // The name's quotes, backslash and newline appear escaped inside the info sample's label.
    EXPECT_TRUE(
        has_line(text, R"m(zelk_gpu_info{gpu="1",name="GPU \"X\" \\ two\nlines",bus_id=""} 1)m"))
        << text;
    // Text that is not UTF-8 is shown escaped, so the body stays UTF-8.
    EXPECT_TRUE(has_line(
        text, R"m(zelk_lane_info{lane="developer",pool="localhost:28443",worker="bad \\xff"} 1)m"))
        << text;
}

// Whole numbers print with no fraction, the largest 128-bit value prints in exponent form, and NaN
// and the infinities use the format's own spellings.
TEST(MetricsText, SampleValues) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {12.5, "12.5"},
        {131072.0, "131072"},
        {static_cast<double>(U128_MAX), "3.402823669209385e+38"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_sample_value(c.value), c.text) << c.text;
    RunSnapshot s = test::two_gpu_snapshot();
    // A counter beyond 64 bits goes through the same double formatting, so it is written as the
    // rounded double rather than as all its digits.
    s.developer_completed = U128_MAX;
    EXPECT_TRUE(
        has_line(metrics_text(s),
                 R"m(zelk_completed_nonces_total{lane="developer"} 3.402823669209385e+38)m"));
}

// `promtool check metrics`, when the Prometheus package is installed
// (scripts/setup installs it).
TEST(MetricsText, PromtoolFindsNothingToComplainAbout) {
    // Skips rather than fails where the checker cannot be run.
    if (!test::promtool_available())
        GTEST_SKIP() << "promtool not found: install the Debian package prometheus "
                        "(scripts/setup does) to check the metrics with it";
    // Escaped characters and a 128-bit counter are the cases most likely to break the format, so
    // they are run through the checker as well.
    RunSnapshot odd = test::two_gpu_snapshot();
    odd.gpus[1].name = "GPU \"X\" \\ two\nlines";
    odd.operator_completed = U128_MAX;
    // The fixture, the odd snapshot and a default-constructed one must each make promtool exit
    // with 0 and print nothing.
    for (const RunSnapshot& s : {test::two_gpu_snapshot(), odd, RunSnapshot{}}) {
        const test::PromtoolVerdict verdict = test::promtool_check_metrics(metrics_text(s));
        EXPECT_EQ(verdict.status, 0) << verdict.output;
        EXPECT_EQ(verdict.output, "");
    }
}

} // namespace
} // namespace zelk
