/*
 * Exercises the coordinator's GPU statistics path from end to end. record_gpu_result adds per-slot
 * nonce counts and kernel time. take_snapshot freezes those counters and checks them against the
 * fee ledger. compute_rates turns two snapshots, or one measured from the start, into wall-clock
 * and kernel-time hashrates. build_report formats rates, share counters, sensors and ledger
 * details into tagged lines that vary with log level and with whether the report is final.
 * report_with_devices and report write those lines to stderr, and the candidate-yield helpers
 * compare expected with observed candidates and warn when a Poisson shortfall is improbable.
 */
#include "devfee/coordinator/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lane_test_peer.hpp"
#include "saturating.hpp"

namespace zelk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Nonce count used in the fixtures as the developer lane's completed total and as one GPU's count
// in the snapshot tests.
constexpr std::uint64_t Q = 4194304;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Both helpers reduce a result to "ok" or its full error text, so a failed EXPECT_EQ prints the
// actual message rather than a bare boolean; error_of does the same for results that carry a
// value.
std::string text(const Result<void>& r) { return r ? std::string("ok") : r.error().full_text(); }
template <class T> std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().full_text();
}

// ---------------------------------------------------------------- per-GPU accounting

TEST(Statistics, EntriesStartEmptyWithTheInitialBatchSizes) {
    // The unsorted ordinals show that entries keep the caller's order. Each entry starts with
    // batch size 131072 for both lanes, zero completions and zero kernel time.
    const std::uint32_t ordinals[] = {3, 0};
    const auto entries = make_gpu_stats_entries(ordinals);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].ordinal, 3u);
    EXPECT_EQ(entries[1].ordinal, 0u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.batch_size(Lane::Operator), 131072u);
        EXPECT_EQ(e.batch_size(Lane::Developer), 131072u);
        EXPECT_TRUE(e.completed == 0);
        EXPECT_EQ(e.kernel_seconds, 0.0);
    }
}

TEST(Statistics, RecordAccumulatesCountAndKernelSeconds) {
    const std::uint32_t ordinals[] = {0, 1};
    auto entries = make_gpu_stats_entries(ordinals);
    // The time argument reaches kernel_seconds divided by 1000: 30.0 + 1.5 + 0.0 = 31.5 gives
    // 0.0315. The counts add 1000 + 24 + 8 = 1032, all in slot 1.
    ASSERT_EQ(text(record_gpu_result(entries, 1, 1000, 30.0)), "ok");
    ASSERT_EQ(text(record_gpu_result(entries, 1, 24, 1.5)), "ok");
    ASSERT_EQ(text(record_gpu_result(entries, 1, 8, -0.0)), "ok"); // minus zero counts as zero
    EXPECT_TRUE(entries[1].completed == 1032);
    EXPECT_DOUBLE_EQ(entries[1].kernel_seconds, 0.0315);
    EXPECT_TRUE(entries[0].completed == 0);
}

TEST(Statistics, InvalidKernelTimesAreRefusedBeforeAnythingChanges) {
    const std::uint32_t ordinals[] = {0, 7};
    // Every non-finite or negative time is refused, down to -1e-300, while -0.0 above is accepted.
    // The message names ordinal 7, not slot index 1, and the entry is left untouched.
    for (const double bad : {NaN, INF, -INF, -1.0, -1e-300}) {
        auto entries = make_gpu_stats_entries(ordinals);
        EXPECT_EQ(text(record_gpu_result(entries, 1, 10, bad)),
                  "GPU7 returned invalid CUDA kernel time")
            << bad;
        EXPECT_TRUE(entries[1].completed == 0);
        EXPECT_EQ(entries[1].kernel_seconds, 0.0);
    }
}

TEST(Statistics, CounterOverflowsAreErrors) {
    const std::uint32_t ordinals[] = {0};
    auto entries = make_gpu_stats_entries(ordinals);
    // U128_MAX - 4 plus 5 overflows by exactly one, so even the smallest overflowing add is
    // refused and the counter keeps its old value.
    entries[0].completed = U128_MAX - 4;
    EXPECT_EQ(text(record_gpu_result(entries, 0, 5, 1.0)),
              "per-GPU completed nonce counter overflow");
    EXPECT_TRUE(entries[0].completed == U128_MAX - 4);

    entries[0].completed = 0;
    // 1e308 divided by 1000 is 1e305, and adding that to the largest finite double passes it, so
    // the kernel clock add is refused and kernel_seconds stays at max.
    entries[0].kernel_seconds = std::numeric_limits<double>::max();
    EXPECT_EQ(text(record_gpu_result(entries, 0, 5, 1e308)), "per-GPU CUDA kernel clock overflow");
    EXPECT_EQ(entries[0].kernel_seconds, std::numeric_limits<double>::max());

    // A slot index past the end of the vector is an error that names the slot rather than an
    // ordinal.
    EXPECT_EQ(text(record_gpu_result(entries, 1, 5, 1.0)),
              "missing statistics entry for GPU slot 1");
}

// ---------------------------------------------------------------- snapshots

FeeLedger ledger_with(u128 op, u128 dev) {
    FeeLedger l;
    l.operator_completed = op;
    l.developer_completed = dev;
    return l;
}

std::vector<GpuStatsEntry> entries_with(std::vector<std::pair<u128, double>> values) {
    // Unlike make_gpu_stats_entries, this sets only ordinal (the slot index), completed and
    // kernel_seconds, so tests can build entries with any counts directly.
    std::vector<GpuStatsEntry> entries(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        entries[i].ordinal = static_cast<std::uint32_t>(i);
        entries[i].completed = values[i].first;
        entries[i].kernel_seconds = values[i].second;
    }
    return entries;
}

TEST(Statistics, SnapshotCopiesCountersWhenTheyAgree) {
    // The ledger's 500 + Q matches the per-GPU Q + 500, so the snapshot succeeds. The total is
    // taken from that sum, and ordinal 4, set after construction, is copied through.
    auto entries = entries_with({{Q, 1.25}, {500, 0.5}});
    entries[1].ordinal = 4;
    auto snap = take_snapshot(ledger_with(500, Q), entries, seconds(3));
    ASSERT_TRUE(snap) << snap.error().full_text();
    EXPECT_EQ(snap->uptime, seconds(3));
    EXPECT_TRUE(snap->total == Q + 500);
    ASSERT_EQ(snap->gpus.size(), 2u);
    EXPECT_TRUE(snap->gpus[0].completed == Q);
    EXPECT_EQ(snap->gpus[0].kernel_seconds, 1.25);
    EXPECT_EQ(snap->gpus[1].ordinal, 4u);
}

TEST(Statistics, SnapshotErrors) {
    struct Case {
        const char* name;
        FeeLedger ledger;
        std::vector<GpuStatsEntry> entries;
        const char* message;
    };
    // The cases follow the order of the checks. The ledger sum U128_MAX + 1 overflows first, then
    // the per-GPU sum. Only when both are in range is a mismatch reported, whether the per-GPU sum
    // is below the ledger (14 against 15) or above it (11 against 10).
    const Case cases[] = {
        {"ledger total overflows", ledger_with(U128_MAX, 1), entries_with({{0, 0}}),
         "completed nonce counter overflow"},
        {"per-GPU sum overflows", ledger_with(5, 0), entries_with({{U128_MAX, 0}, {1, 0}}),
         "per-GPU completed nonce sum overflow"},
        {"sum below the ledger", ledger_with(10, 5), entries_with({{7, 0}, {7, 0}}),
         "global and per-GPU completed nonce counters disagree"},
        {"sum above the ledger", ledger_with(10, 0), entries_with({{11, 0}}),
         "global and per-GPU completed nonce counters disagree"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(take_snapshot(c.ledger, c.entries, seconds(1))), c.message) << c.name;
    }
}

// ---------------------------------------------------------------- rates

StatsSnapshot snapshot(nanoseconds uptime, std::vector<std::pair<u128, double>> gpus) {
    // Builds a snapshot without take_snapshot. Brace order is completed, kernel_seconds, ordinal,
    // with ordinal set to the slot index and total kept equal to the sum of counts, so a test can
    // later overwrite total alone.
    StatsSnapshot s;
    s.uptime = uptime;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        s.gpus.push_back({gpus[i].first, gpus[i].second, static_cast<std::uint32_t>(i)});
        s.total += gpus[i].first;
    }
    return s;
}

TEST(Statistics, RatesOverAWindowAgainstWallAndKernelTime) {
    // 120000000 nonces in a 10 s window with 8 s in the kernel.
    const auto prev = snapshot(seconds(5), {{30000000, 2.0}});
    const auto cur = snapshot(seconds(15), {{150000000, 10.0}});
    // wall_mhs divides the nonce delta by the uptime delta and gpu_mhs by the kernel-time delta:
    // 120M / 10 s = 12.0 and 120M / 8 s = 15.0. Efficiency is 12 / 15 = 80%, and with one GPU the
    // totals equal the per-GPU figures.
    auto rates = compute_rates(cur, &prev);
    ASSERT_TRUE(rates) << rates.error().full_text();
    ASSERT_EQ(rates->gpus.size(), 1u);
    EXPECT_DOUBLE_EQ(rates->gpus[0].wall_mhs, 12.0);
    EXPECT_DOUBLE_EQ(rates->gpus[0].gpu_mhs, 15.0);
    EXPECT_DOUBLE_EQ(rates->gpus[0].efficiency, 80.0);
    EXPECT_DOUBLE_EQ(rates->wall_mhs, 12.0);
    EXPECT_DOUBLE_EQ(rates->gpu_mhs, 15.0);
    EXPECT_DOUBLE_EQ(rates->efficiency, 80.0);

    // Without a previous snapshot the window runs from the start of the run.
    auto whole = compute_rates(cur, nullptr);
    ASSERT_TRUE(whole);
    EXPECT_DOUBLE_EQ(whole->gpus[0].wall_mhs, 10.0);
    EXPECT_DOUBLE_EQ(whole->gpus[0].gpu_mhs, 15.0);
}

TEST(Statistics, IdleGpuAndEmptyWindowGiveZeroRates) {
    const auto prev = snapshot(seconds(10), {{1000000, 1.0}, {2000000, 2.0}});
    const auto cur = snapshot(seconds(12), {{5000000, 1.5}, {2000000, 2.0}});
    // Over the 2 s window GPU0 adds 4M nonces in 0.5 s of kernel time, giving 2.0 wall and 8.0
    // kernel. GPU1 is unchanged and gets zeros instead of 0 / 0, so the total kernel rate is 8.0 +
    // 0.
    auto rates = compute_rates(cur, &prev);
    ASSERT_TRUE(rates) << rates.error().full_text();
    EXPECT_DOUBLE_EQ(rates->gpus[0].wall_mhs, 2.0);
    EXPECT_DOUBLE_EQ(rates->gpus[0].gpu_mhs, 8.0);
    EXPECT_EQ(rates->gpus[1].wall_mhs, 0.0);
    EXPECT_EQ(rates->gpus[1].gpu_mhs, 0.0);
    EXPECT_EQ(rates->gpus[1].efficiency, 0.0);
    EXPECT_DOUBLE_EQ(rates->gpu_mhs, 8.0);

    // A zero-length window at the very start: finite zeros, never NaN.
    auto start = compute_rates(snapshot(seconds(0), {{0, 0.0}}), nullptr);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->wall_mhs, 0.0);
    EXPECT_EQ(start->gpu_mhs, 0.0);
    EXPECT_EQ(start->efficiency, 0.0);
}

TEST(Statistics, RateErrors) {
    struct Case {
        const char* name;
        StatsSnapshot previous;
        StatsSnapshot current;
        const char* message;
    };
    // total is set to 5 while its single GPU still holds 10, so against prev_total only the global
    // counter moves backwards.
    auto total_back = snapshot(seconds(2), {{10, 1.0}});
    total_back.total = 5;
    auto prev_total = snapshot(seconds(1), {{10, 1.0}});
    // Kernel times must be finite and non-negative, and the message names the slot index. An
    // infinite previous time is caught only because the current 1.0 is below it, so it is reported
    // as a backwards clock rather than an invalid value.
    const Case cases[] = {
        {"GPU count", snapshot(seconds(1), {{0, 0}}), snapshot(seconds(2), {{0, 0}, {0, 0}}),
         "GPU count changed during hashrate window"},
        {"clock", snapshot(seconds(3), {{0, 0}}), snapshot(seconds(2), {{0, 0}}),
         "hashrate clock moved backwards"},
        {"NaN kernel time", snapshot(seconds(1), {{0, 0}, {0, 0}}),
         snapshot(seconds(2), {{0, 0}, {0, NaN}}),
         "invalid accumulated CUDA kernel time for GPU slot 1"},
        {"negative kernel time", snapshot(seconds(1), {{0, 0}}), snapshot(seconds(2), {{0, -1.0}}),
         "invalid accumulated CUDA kernel time for GPU slot 0"},
        {"kernel clock backwards", snapshot(seconds(1), {{0, 0}, {0, 3.0}}),
         snapshot(seconds(2), {{0, 0}, {0, 2.0}}),
         "CUDA kernel clock moved backwards for GPU slot 1"},
        {"previous kernel time infinite", snapshot(seconds(1), {{0, INF}}),
         snapshot(seconds(2), {{0, 1.0}}), "CUDA kernel clock moved backwards for GPU slot 0"},
        {"per-GPU count backwards", snapshot(seconds(1), {{10, 0}}), snapshot(seconds(2), {{9, 0}}),
         "per-GPU completed nonce counter moved backwards"},
        {"total backwards", prev_total, total_back, "completed nonce counter moved backwards"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(compute_rates(c.current, &c.previous)), c.message) << c.name;
    }
    // Without a previous snapshot only the current values are checked.
    EXPECT_EQ(error_of(compute_rates(snapshot(seconds(2), {{0, INF}}), nullptr)),
              "invalid accumulated CUDA kernel time for GPU slot 0");
}

TEST(Statistics, UptimeIsWholeHoursMinutesAndSeconds) {
    struct Case {
        nanoseconds uptime;
        const char* text;
    };
    // Hours do not wrap at 24 and widen past two digits, and fractions of a second are truncated:
    // 59.999999999 s prints as 59, and 90061 s is 25 h 1 min 1 s.
    const Case cases[] = {
        {seconds(0), "00:00:00"},       {nanoseconds(59'999'999'999), "00:00:59"},
        {seconds(3600), "01:00:00"},    {seconds(90061), "25:01:01"},
        {seconds(360000), "100:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_uptime(c.uptime), c.text);
}

// ---------------------------------------------------------------- report

struct ReportFixture {
    FeeLedger ledger;
    LanePoolState operator_lane;
    LanePoolState developer_lane;
    std::vector<GpuStatsEntry> entries;
    std::vector<GpuReportDevice> devices;
    StatsSnapshot previous;

    // Only periodic reports get previous; a final report gets nullptr, so its rates cover the
    // whole run. Color starts off in the Console, and the trailing {} leaves active_pool empty.
    ReportContext context(nanoseconds uptime, LogLevel level, bool final_report) const {
        return ReportContext{ledger,
                             operator_lane,
                             developer_lane,
                             entries,
                             uptime,
                             Console{false, level},
                             final_report ? nullptr : &previous,
                             final_report,
                             {}};
    }
};

// One GPU: 150000000 nonces in 15 s of uptime, 120000000 of them in the last 10 s.
ReportFixture one_gpu() {
    ReportFixture f;
    // Q of the 150M nonces belong to the developer lane, so the final split is 145805696 / 150M =
    // 97.2% user and 2.8% dev. due_lane and phase_remainder appear only in the debug details.
    f.ledger.developer_completed = Q;
    f.ledger.operator_completed = 150000000 - Q;
    f.ledger.due_lane = Lane::Operator;
    f.ledger.phase_remainder = 12345;
    f.entries = entries_with({{150000000, 10.0}});
    // The sensor values print as 61°C and 288W, with the wattage 287.6 rounded to whole watts.
    f.devices = {{"RTX 4090 \u00B7 24 GB \u00B7 sm_89", "00000000:01:00.0", 61u, 287.6}};
    // previous sits 10 s before the 15 s uptime, with 120M fewer nonces and 8 s less kernel time,
    // which gives the 12.0 / 15.0 / 80% rates of the periodic tests.
    f.previous = snapshot(seconds(5), {{30000000, 2.0}});
    // lane_fields gives write access to a lane's counters and in_flight. The stale share is 1 of 7
    // + 1 + 1 + 1 = 10 counted shares, printed as 10.0%.
    auto& op = lane_fields(f.operator_lane).counters;
    op.accepted = 7;
    op.stale = 1;
    op.rejected = 1;
    op.duplicate = 1;
    return f;
}

std::vector<std::string> render(const Result<ReportOutput>& out) {
    std::vector<std::string> lines;
    // An error becomes a single "error: ..." line, so a mismatch shows the failure text inside the
    // compared vector.
    if (!out) return {"error: " + out.error().full_text()};
    for (const auto& l : out->lines)
        lines.push_back(l.tag + "|" + l.message);
    return lines;
}

// At Normal level one GPU gets a single STAT line. The device description is left out, the bus id
// and sensors appear, and duplicate appears because it is non-zero.
TEST(StatisticsReport, OneGpuWritesOnlyTheStatLine) {
    const auto f = one_gpu();
    EXPECT_EQ(render(build_report(f.context(seconds(15), LogLevel::Normal, false), f.devices)),
              (std::vector<std::string>{
                  "STAT|12.0 MH/s \u00B7 GPU 15.0 \u00B7 00000000:01:00.0 \u00B7 61\u00B0C \u00B7 "
                  "288W \u00B7 eff 80.0% \u00B7 A 7 \u00B7 S 1 (10.0%) \u00B7 R 1 \u00B7 "
                  "duplicate 1"}));
}

TEST(StatisticsReport, SingleGpuWithoutBusIdOrSensorsAndNoShares) {
    auto f = one_gpu();
    // A missing bus id, temperature or power is simply skipped. With all share counters zero, the
    // stale percentage prints 0.0% instead of dividing by zero, and the zero duplicate count is
    // omitted.
    f.devices = {{"CUDA GPU 0", std::nullopt, std::nullopt, std::nullopt}};
    lane_fields(f.operator_lane).counters = {};
    EXPECT_EQ(render(build_report(f.context(seconds(15), LogLevel::Quiet, false), f.devices)),
              (std::vector<std::string>{"STAT|12.0 MH/s \u00B7 GPU 15.0 \u00B7 eff 80.0% \u00B7 A "
                                        "0 \u00B7 S 0 (0.0%) \u00B7 R 0"}));
}

TEST(StatisticsReport, DebugLevelAddsEveryCounterTheAverageAndTheLedgerDetails) {
    auto f = one_gpu();
    auto& op = lane_fields(f.operator_lane).counters;
    op.expired = 3;
    op.timeout = 4;
    op.single_use_suppressed = 5;
    op.reusable_share_suppressed = 6;
    lane_fields(f.operator_lane).in_flight = 2;
    auto& dev = lane_fields(f.developer_lane).counters;
    // In aggregate order, 11 is accepted, 14 duplicate, 12 stale, 13 rejected, 15 timeout, 18
    // expired, 21 limit_suppressed, 17 queue_dropped, and 19 and 20 the two suppressed counts. The
    // 99 in the seventh field never appears in the expected text.
    dev = {11, 14, 12, 13, 15, 18, 99, 21, 17, 19, 20};
    lane_fields(f.developer_lane).in_flight = 16;
    // At Debug level pending, duplicate, timeout, queue_dropped and limit_suppressed always
    // appear, zeros included. The operator's expired and suppressed counts show only in the user_
    // details, and the stale divisor stays A + S + R + duplicate = 10.
    const std::string common =
        "12.0 MH/s \u00B7 GPU 15.0 \u00B7 00000000:01:00.0 \u00B7 61\u00B0C \u00B7 288W \u00B7 "
        "eff 80.0% \u00B7 A 7 \u00B7 S 1 (10.0%) \u00B7 R 1 \u00B7 pending 2 \u00B7 duplicate 1 "
        "\u00B7 timeout 4 \u00B7 queue_dropped 0 \u00B7 limit_suppressed 0";
    const std::string details =
        " \u00B7 user_nonces 145805696 \u00B7 user_expired 3 \u00B7 user_timeout 4 \u00B7 "
        "user_single_use_suppressed 5 \u00B7 user_reusable_share_suppressed 6 \u00B7 dev_nonces "
        "4194304 \u00B7 dev_A 11 \u00B7 dev_S 12 \u00B7 dev_R 13 \u00B7 dev_duplicate 14 \u00B7 "
        "dev_timeout 15 \u00B7 dev_pending 16 \u00B7 dev_queue_dropped 17 \u00B7 dev_expired 18 "
        "\u00B7 dev_single_use_suppressed 19 \u00B7 dev_reusable_share_suppressed 20 \u00B7 "
        "dev_limit_suppressed 21 \u00B7 due operator \u00B7 remaining 12345 \u00B7 quantum "
        "4194304";
    // A periodic debug report places the whole-run average, 150M / 15 s = 10.0 MH/s, between the
    // counters and the ledger details.
    EXPECT_EQ(render(build_report(f.context(seconds(15), LogLevel::Debug, false), f.devices)),
              (std::vector<std::string>{"STAT|" + common + " \u00B7 avg 10.0 MH/s" + details}));
    // The final report has no average but the uptime and the lane split.
    EXPECT_EQ(render(build_report(f.context(seconds(15), LogLevel::Debug, true), f.devices)),
              (std::vector<std::string>{
                  "STAT|10.0 MH/s \u00B7 GPU 15.0 \u00B7 00000000:01:00.0 \u00B7 61\u00B0C \u00B7 "
                  "288W \u00B7 eff 66.7% \u00B7 A 7 \u00B7 S 1 (10.0%) \u00B7 R 1 \u00B7 pending 2 "
                  "\u00B7 duplicate 1 \u00B7 timeout 4 \u00B7 queue_dropped 0 \u00B7 "
                  "limit_suppressed 0 \u00B7 uptime 00:00:15 \u00B7 user 97.2% \u00B7 dev 2.8%" +
                  details}));
}

TEST(StatisticsReport, OptionalCountersAppearWhenNonZeroInTheirOrder) {
    // With duplicate zeroed, the stale share becomes 1 of 9 = 11.1%, so queue_dropped and
    // limit_suppressed are not in the divisor. At Verbose, pending, queue_dropped and
    // limit_suppressed follow R in that order only when non-zero, and the zero timeout is left
    // out.
    auto f = one_gpu();
    lane_fields(f.operator_lane).counters.duplicate = 0;
    lane_fields(f.operator_lane).counters.limit_suppressed = 4;
    lane_fields(f.operator_lane).in_flight = 1;
    lane_fields(f.operator_lane).counters.queue_dropped = 2;
    auto out = build_report(f.context(seconds(15), LogLevel::Verbose, false), f.devices);
    ASSERT_TRUE(out);
    const std::string& msg = out->lines.back().message;
    const std::string tail =
        " \u00B7 R 1 \u00B7 pending 1 \u00B7 queue_dropped 2 \u00B7 limit_suppressed 4";
    ASSERT_GE(msg.size(), tail.size());
    EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);
    EXPECT_NE(msg.find("S 1 (11.1%)"), std::string::npos) << msg;
}

TEST(StatisticsReport, TheOperatorPoolInUseFollowsTheCountersOnlyWhenGiven) {
    // For both kinds of report the pool name goes straight after the share counters, here after
    // "duplicate 1", and before any uptime or lane split. Without active_pool the word never
    // appears.
    const auto f = one_gpu();
    for (const bool final_report : {false, true}) {
        ReportContext context = f.context(seconds(15), LogLevel::Normal, final_report);
        const auto without = build_report(context, f.devices);
        context.active_pool = "b1.example.org:8443";
        const auto with = build_report(context, f.devices);
        ASSERT_TRUE(without && with);
        std::string expected = without->lines.back().message;
        const std::string counts = "duplicate 1";
        expected.insert(expected.find(counts) + counts.size(), " \u00B7 pool b1.example.org:8443");
        EXPECT_EQ(with->lines.back().message, expected) << final_report;
        EXPECT_EQ(without->lines.back().message.find("pool"), std::string::npos);
    }
}

// Two GPUs (ordinals 0 and 2), final report over a 10 s run.
ReportFixture two_gpus() {
    ReportFixture f;
    f.ledger.developer_completed = Q;
    f.ledger.operator_completed = 100000000 - Q;
    // Over 10 s GPU0 does 60M nonces in 4 s of kernel time (6.0, 15.0, 40%) and GPU2 does 40M in 5
    // s (4.0, 8.0, 50%). TOTAL sums the kernel rates to 23.0 rather than dividing 100M by 9 s, so
    // efficiency is 10 / 23 = 43.5%.
    f.entries = entries_with({{60000000, 4.0}, {40000000, 5.0}});
    f.entries[1].ordinal = 2;
    // The second device has power but no bus id or temperature, so its line shows only 220W. The
    // TOTAL wattage is 300.4 + 220.0, printed as 520W.
    f.devices = {
        {"RTX 4090 \u00B7 24 GB \u00B7 sm_89", "00000000:01:00.0", 60u, 300.4},
        {"RTX 3080 \u00B7 10 GB \u00B7 sm_86", std::nullopt, std::nullopt, 220.0},
    };
    return f;
}

TEST(StatisticsReport, SeveralGpusWriteOneLineEachAndATotal) {
    const auto f = two_gpus();
    // With several GPUs each gets a line tagged by its ordinal and led by its description, while
    // shares, uptime and the lane split move to TOTAL. The user share is 95805696 / 100M = 95.8%.
    EXPECT_EQ(
        render(build_report(f.context(seconds(10), LogLevel::Normal, true), f.devices)),
        (std::vector<std::string>{
            "GPU0|RTX 4090 \u00B7 24 GB \u00B7 sm_89 \u00B7 00000000:01:00.0 \u00B7 6.0 MH/s "
            "\u00B7 GPU 15.0 \u00B7 60\u00B0C \u00B7 300W \u00B7 eff 40.0%",
            "GPU2|RTX 3080 \u00B7 10 GB \u00B7 sm_86 \u00B7 4.0 MH/s \u00B7 GPU 8.0 \u00B7 220W "
            "\u00B7 eff 50.0%",
            "TOTAL|10.0 MH/s \u00B7 GPU 23.0 \u00B7 520W \u00B7 eff 43.5% \u00B7 A 0 \u00B7 S 0 "
            "(0.0%) \u00B7 R 0 \u00B7 uptime 00:00:10 \u00B7 user 95.8% \u00B7 dev 4.2%"}));
}

TEST(StatisticsReport, FinalReportAddsACandidateLinePerGpuThatCompletedNonces) {
    auto f = two_gpus();
    // CandidateTally holds expected then observed, one tally per lane. GPU0 totals 902 + 51 = 953
    // observed against 915.5 + 48.25 = 963.75 expected, printed to one decimal.
    f.entries[0].candidate_tally = {CandidateTally{915.5, 902}, CandidateTally{48.25, 51}};
    // GPU2 found nothing where 610 were expected.
    f.entries[1].candidate_tally = {CandidateTally{610.0, 0}, CandidateTally{0.0, 0}};
    const auto lines =
        render(build_report(f.context(seconds(10), LogLevel::Normal, true), f.devices));
    // Two device lines, one candidate line per GPU and the total make five.
    ASSERT_EQ(lines.size(), 5u);
    // The specified rows stay as they are; the candidate lines come before the total.
    EXPECT_TRUE(lines[0].starts_with("GPU0|RTX 4090")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("GPU2|RTX 3080")) << lines[1];
    EXPECT_EQ(lines[2], "GPU0|candidates observed 953 \u00B7 expected 963.8 \u00B7 operator 902 / "
                        "915.5 \u00B7 developer 51 / 48.2");
    EXPECT_EQ(lines[3], "GPU2|candidates observed 0 \u00B7 expected 610.0 \u00B7 operator 0 / "
                        "610.0 \u00B7 developer 0 / 0.0");
    EXPECT_TRUE(lines[4].starts_with("TOTAL|")) << lines[4];
    // Periodic reports leave them out.
    for (const std::string& line :
         render(build_report(f.context(seconds(10), LogLevel::Normal, false), f.devices)))
        EXPECT_EQ(line.find("candidates"), std::string::npos) << line;
}

TEST(StatisticsReport, PowerSumOnlyWhenEveryGpuReadItsPower) {
    auto f = two_gpus();
    // Once one GPU lacks a power reading, TOTAL drops its wattage entirely instead of summing the
    // known values, going straight from GPU 23.0 to eff.
    f.devices[1].power_watts.reset();
    auto out = build_report(f.context(seconds(10), LogLevel::Normal, true), f.devices);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->lines.size(), 3u);
    EXPECT_NE(out->lines[0].message.find("\u00B7 300W \u00B7"), std::string::npos);
    EXPECT_EQ(out->lines[1].message.find('W'), std::string::npos);
    EXPECT_EQ(
        out->lines[2].message.rfind("10.0 MH/s \u00B7 GPU 23.0 \u00B7 eff 43.5% \u00B7 A 0", 0), 0u)
        << out->lines[2].message;
}

TEST(StatisticsReport, FinalReportOfALongRunAndOfAnEmptyOne) {
    auto f = one_gpu();
    auto out = build_report(f.context(seconds(90061), LogLevel::Normal, true), f.devices);
    ASSERT_TRUE(out);
    EXPECT_NE(
        out->lines.back().message.find(" \u00B7 uptime 25:01:01 \u00B7 user 97.2% \u00B7 dev 2.8%"),
        std::string::npos);

    // A default ledger and an all-zero entry at zero uptime give zeros everywhere, including 0.0%
    // for both lane shares instead of 0 / 0.
    ReportFixture empty;
    empty.entries = entries_with({{0, 0.0}});
    empty.devices = {{"CUDA GPU 0", std::nullopt, std::nullopt, std::nullopt}};
    EXPECT_EQ(
        render(build_report(empty.context(seconds(0), LogLevel::Normal, true), empty.devices)),
        (std::vector<std::string>{"STAT|0.0 MH/s \u00B7 GPU 0.0 \u00B7 eff 0.0% \u00B7 A 0 "
                                  "\u00B7 S 0 (0.0%) \u00B7 R 0 \u00B7 uptime 00:00:00 "
                                  "\u00B7 user 0.0% \u00B7 dev 0.0%"}));
}

TEST(StatisticsReport, ReturnsTheNewSnapshotAndRefusesAMismatchedTopology) {
    auto f = two_gpus();
    auto out = build_report(f.context(seconds(10), LogLevel::Normal, true), f.devices);
    ASSERT_TRUE(out);
    // The returned snapshot records the uptime, the 100M total and ordinal 2 for slot 1.
    EXPECT_EQ(out->snapshot.uptime, seconds(10));
    EXPECT_TRUE(out->snapshot.total == 100000000);
    ASSERT_EQ(out->snapshot.gpus.size(), 2u);
    EXPECT_EQ(out->snapshot.gpus[1].ordinal, 2u);

    // Two statistics entries against one device record are a topology mismatch, which gives an
    // error rather than a partial report.
    f.devices.pop_back();
    EXPECT_EQ(error_of(build_report(f.context(seconds(10), LogLevel::Normal, true), f.devices)),
              "GPU statistics topology is inconsistent");
    // Snapshot and rate errors come through the report unchanged.
    auto g = two_gpus();
    // One extra operator nonce makes the ledger 100000001 against a per-GPU sum of 100M.
    g.ledger.operator_completed += 1;
    EXPECT_EQ(error_of(build_report(g.context(seconds(10), LogLevel::Normal, true), g.devices)),
              "global and per-GPU completed nonce counters disagree");
    auto h = one_gpu();
    // An uptime of 4 s is earlier than the previous snapshot's 5 s, so the periodic rate step
    // fails.
    EXPECT_EQ(error_of(build_report(h.context(seconds(4), LogLevel::Normal, false), h.devices)),
              "hashrate clock moved backwards");
}

TEST(StatisticsReport, LinesAreWrittenInCyanEvenWhenQuiet) {
    auto f = two_gpus();
    auto ctx = f.context(seconds(10), LogLevel::Quiet, true);
    // With color on, each tag is padded to six columns and wrapped in the cyan escape and the
    // reset. Quiet level still writes all three lines.
    ctx.console.color = true;
    testing::internal::CaptureStderr();
    auto snap = report_with_devices(ctx, f.devices);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(snap);
    EXPECT_NE(out.find("  \x1b[36mGPU0  \x1b[0m RTX 4090"), std::string::npos) << out;
    EXPECT_NE(out.find("  \x1b[36mGPU2  \x1b[0m RTX 3080"), std::string::npos) << out;
    EXPECT_NE(out.find("  \x1b[36mTOTAL \x1b[0m 10.0 MH/s"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);

    // Nothing is written when the report fails.
    f.devices.pop_back();
    // With the device list one short, the topology check fails before any line reaches stderr.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(report_with_devices(ctx, f.devices));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace zelk

namespace zelk {
namespace {

TEST(StatisticsLaneCounters, CountersSaturateAndANewLaneWorksNormally) {
    struct Case {
        std::uint64_t counter, amount, expected;
    };
    // The cases cover a plain add, reaching the maximum exactly, adding at the maximum, and adds
    // whose true sum passes 2^64 - 1 from either operand. Each overflowing case clamps to
    // UINT64_MAX.
    const Case cases[] = {{0, 1, 1},
                          {41, 1, 42},
                          {UINT64_MAX - 1, 1, UINT64_MAX},
                          {UINT64_MAX, 1, UINT64_MAX},
                          {UINT64_MAX - 3, 10, UINT64_MAX},
                          {5, UINT64_MAX, UINT64_MAX}};
    for (const auto& c : cases) {
        std::uint64_t v = c.counter;
        saturating_add(v, c.amount);
        EXPECT_EQ(v, c.expected) << c.counter << " + " << c.amount;
    }
    // A default-constructed lane starts Working, with no job, no last work time, generation 0 and
    // all share counters zero.
    const LanePoolState lane;
    EXPECT_EQ(lane.status(), LaneStatus::Working);
    EXPECT_FALSE(lane.job());
    EXPECT_FALSE(lane.last_work_seen());
    EXPECT_EQ(lane.generation_counter(), 0u);
    EXPECT_EQ(lane.job_generation(), 0u);
    EXPECT_EQ(lane.counters(), LaneShareCounters{});
}

TEST(StatisticsReport, StaleShareDivisorSaturates) {
    auto f = one_gpu();
    lane_fields(f.operator_lane).counters = {};
    // Every other counter is zeroed first, so the divisor is exactly A + S, which saturates at
    // 2^64 - 1.
    lane_fields(f.operator_lane).counters.accepted = UINT64_MAX;
    lane_fields(f.operator_lane).counters.stale = UINT64_MAX / 2;
    auto out = build_report(f.context(seconds(15), LogLevel::Normal, false), f.devices);
    ASSERT_TRUE(out);
    // (2^64 - 1) / 2 of a saturated 2^64 - 1: half, not a wrapped sum.
    EXPECT_NE(out->lines.back().message.find(" (50.0%)"), std::string::npos)
        << out->lines.back().message;
}

} // namespace
} // namespace zelk

namespace zelk {
namespace {

TEST(StatisticsReport, DeviceRecordsGiveTheDescriptionAndBusIdentifier) {
    std::vector<CudaDeviceInfo> devices(1);
    devices[0].name = "NVIDIA GeForce RTX 4090";
    devices[0].pci_bus_id = "00000000:01:00.0";
    // One byte under 24 GiB still prints as 24 GB. The leading words of the name are dropped,
    // leaving "RTX 4090", and compute capability 8.9 becomes sm_89.
    devices[0].total_memory = (std::uint64_t{24} << 30) - 1;
    devices[0].compute_capability = ComputeCapability{8, 9};
    const auto shown = read_report_device(devices[0]);
    EXPECT_EQ(shown.description, "RTX 4090 \u00B7 24 GB \u00B7 sm_89");
    EXPECT_EQ(shown.pci_bus_id, "00000000:01:00.0");
    EXPECT_FALSE(shown.temperature_c); // no management library handle
    EXPECT_FALSE(shown.power_watts);

    auto f = one_gpu();
    testing::internal::CaptureStderr();
    // report turns each CudaDeviceInfo into a report device, then builds and writes the report.
    // Uncolored, the STAT tag is padded to six columns and followed by a space, and without
    // sensors the line goes straight from the bus id to eff.
    auto snap = report(f.context(seconds(15), LogLevel::Normal, false), devices);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(snap) << snap.error().full_text();
    EXPECT_TRUE(snap->total == 150000000);
    EXPECT_NE(out.find("STAT   12.0 MH/s \u00B7 GPU 15.0 \u00B7 00000000:01:00.0 \u00B7 eff 80.0%"),
              std::string::npos)
        << out;

    // A second device with no matching statistics entry fails the topology check, and nothing is
    // written.
    devices.emplace_back();
    devices[1].name = "CUDA GPU 1";
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_of(report(f.context(seconds(15), LogLevel::Normal, false), devices)),
              "GPU statistics topology is inconsistent");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CandidateYield, ImplausiblyFewFromATableOfCases) {
    const struct {
        double expected;
        std::uint64_t observed;
        bool implausible;
    } cases[] = {
        {0.0, 0, false},    // nothing expected yet
        {9.9, 0, false},    // none where under ten were expected: P 5.0e-5
        {10.0, 0, true},    // none where ten were: the rule, whatever the tail
        {14.0, 0, true},    // P 8.3e-7
        {100.0, 60, false}, // P 1.1e-5
        {100.0, 50, true},  // P 2.4e-8
        {100.0, 100, false},
        {100.0, 250, false},          // more than expected is luck, not a fault
        {1000.0, 850, true},          // P 6.2e-7
        {1'000'000.0, 995'000, true}, // P 2.8e-7: a 0.5% shortfall over a long run
        {1'000'000.0, 996'000, false},
    };
    // The table puts the probability cutoff between 1.1e-5, not flagged, and 8.3e-7, flagged. Zero
    // observed with 10.0 expected is flagged although its tail of 4.5e-5 is above that cutoff, 9.9
    // expected is not, and more candidates than expected is never flagged.
    for (const auto& c : cases)
        EXPECT_EQ(implausibly_few_candidates(c.expected, c.observed), c.implausible)
            << c.expected << " expected, " << c.observed << " observed";
}

TEST(CandidateYield, LowerTailOfThePoissonLaw) {
    // Reference values summed term by term in double precision elsewhere.
    const struct {
        double expected;
        std::uint64_t observed;
        double probability;
    } cases[] = {
        {10.0, 0, 4.5399929762484854e-05},   {100.0, 50, 2.4015922356168364e-08},
        {100.0, 62, 2.996229189699786e-05},  {30.0, 5, 2.257348746396282e-08},
        {1000.0, 850, 6.23566220975285e-07}, {1'000'000.0, 995'000, 2.8148203830139575e-07},
    };
    // The function returns P(X <= observed) for a Poisson variable with the expected mean; for
    // example, none of ten is e^-10 = 4.54e-5. The tolerance is relative, one part in 1e9 of each
    // value.
    for (const auto& c : cases)
        EXPECT_NEAR(few_candidates_probability(c.expected, c.observed), c.probability,
                    c.probability * 1e-9)
            << c.expected << " " << c.observed;
    // Observed equal to the mean gives exactly 1.0 rather than the tail value of about 0.616, and
    // a zero mean also gives 1.0.
    EXPECT_EQ(few_candidates_probability(5.0, 5), 1.0);
    EXPECT_EQ(few_candidates_probability(0.0, 0), 1.0);
    // A mean far past what e^-m holds in a double: still a number, and tiny.
    EXPECT_LT(few_candidates_probability(1e6, 0), 1e-300);
}

TEST(CandidateYield, TalliesPerLaneAndWarnsOncePerHourPerGpu) {
    using namespace std::chrono_literals;
    std::vector<GpuStatsEntry> entries = make_gpu_stats_entries(std::vector<std::uint32_t>{0, 1});
    const std::chrono::steady_clock::time_point t0{};
    // GPU0 finds what it should, GPU1 nothing: batches of 2^20 nonces at a
    // target met once in 2^16 (16 candidates expected per batch).
    record_candidate_yield(entries[0], Lane::Operator, 1 << 20, 0x1p-16, 15);
    record_candidate_yield(entries[0], Lane::Developer, 1 << 19, 0x1p-16, 9);
    EXPECT_EQ(entries[0].candidate_tally[lane_index(Lane::Operator)].expected, 16.0);
    EXPECT_EQ(entries[0].candidate_tally[lane_index(Lane::Operator)].observed, 15u);
    EXPECT_EQ(entries[0].candidate_tally[lane_index(Lane::Developer)].expected, 8.0);
    EXPECT_EQ(candidate_totals(entries[0]).expected, 24.0);
    EXPECT_EQ(candidate_totals(entries[0]).observed, 24u);
    EXPECT_EQ(few_candidates_warning(entries[0], t0), std::nullopt);

    record_candidate_yield(entries[1], Lane::Developer, 1 << 19, 0x1p-16, 0);
    EXPECT_EQ(few_candidates_warning(entries[1], t0), std::nullopt); // 8 expected
    // After this batch the totals are 16 expected and 0 observed, whose chance e^-16 is about
    // 1.1e-7, so this is the first warning for GPU1.
    record_candidate_yield(entries[1], Lane::Operator, 1 << 19, 0x1p-16, 0);
    EXPECT_EQ(few_candidates_warning(entries[1], t0 + 1s),
              "GPU1 found 0 candidates where 16.0 were expected \u00B7 chance 1.1e-07 \u00B7 "
              "its results may be wrong (GPU, driver or overclock)");
    // Another 16 expected makes 32, but the next warning waits a full hour after the previous one:
    // 59 min later gives nothing, and 60 min later warns again with the new totals.
    record_candidate_yield(entries[1], Lane::Operator, 1 << 20, 0x1p-16, 0);
    EXPECT_EQ(few_candidates_warning(entries[1], t0 + 1s + 59min), std::nullopt);
    const auto again = few_candidates_warning(entries[1], t0 + 1s + 60min);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->starts_with("GPU1 found 0 candidates where 32.0 were expected")) << *again;
    // GPU0's warning is its own.
    EXPECT_EQ(few_candidates_warning(entries[0], t0 + 2s), std::nullopt);
}

} // namespace
} // namespace zelk
