// The scheduler's pool lanes against a captured console: event sequences and
// the exact lines they write, the lane state they leave, and the fatal errors.

#include "devfee/pool/pool_events.hpp"

#include <gtest/gtest.h>

#include "lane_test_peer.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "capture_stderr.hpp"
#include "u128.hpp"

// g++ 12 reports members left out of a designated initializer even when they
// have default member initializers; the case tables rely on those defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// g++ 12 under ThreadSanitizer also reports the inactive members of the
// SubmitOutcome variant copied into a step as maybe uninitialized (a known
// false positive of variant copies; the asan preset turns it off everywhere).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using O = SubmitOutcome;
using States = std::function<void(LanePoolState& op, LanePoolState& dev)>;

constexpr auto OP = Lane::Operator;
constexpr auto DEV = Lane::Developer;
// The largest generation, used to run the generation counter out.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// An arbitrary monotonic instant; step times are offsets from it.
const PoolClock::time_point T0 = PoolClock::time_point(1000h);

// The 32 target bytes 00 01 .. 1f, so the DEBUG line shows their stored order.
constexpr std::string_view TARGET_HEX =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// One template event. The defaults give an operator template t1 of work 1, a 30 s expiry, height 7
// and an Equal target, so cases name only what differs. Templates with the same work byte have the
// same pow fields, which is how the lane tells a refresh of the same work from new work.
struct Tmpl {
    Lane lane = OP;
    std::string id = "t1";
    std::uint8_t work = 1; // distinguishes the pow fields of different work
    // The single-use jobs below expire this many seconds less 250 ms after arrival, and not before
    // it: 30 gives 29 750 ms, 1 gives 750 ms and 0 gives 0.
    std::uint64_t expires = 30;
    std::uint64_t height = 7;
    TargetRelation relation = TargetRelation::Equal;
    // Set for a template that answers a long-poll; only such an answer may extend a live job's
    // expiry.
    bool long_poll = false;
    std::uint64_t wait_ms = 0;
    // 12.999999 ms: lines show whole milliseconds, rounded down.
    std::chrono::nanoseconds rtt = 12'999'999ns;
    std::size_t pool = 0; // which of the lane's pools sent it
};

// A step that runs the lanes' timer handling at its time instead of delivering an event.
struct Tick {};
// A step that checks lane state in the middle of a sequence; its time is not used.
struct Expect {
    States check;
    // The operator pool the failover holds active then, if checked.
    std::optional<std::size_t> active_pool = std::nullopt;
};
struct Step {
    ms now;
    // now is the offset from T0 at which run_case handles the step.
    std::variant<PoolEvent, Tick, Expect> what;
};

// The target gets bytes 0..31 so that it prints as TARGET_HEX, and the pow fields get the work
// byte. n_txs is always 2, shown as "2 tx", and the height becomes the #n of JOB lines.
Step tmpl(ms now, const Tmpl& t) {
    PoolTemplate pt;
    pt.pow_fields.fill(t.work);
    for (std::size_t i = 0; i < pt.difficulty_target.size(); ++i)
        pt.difficulty_target[i] = static_cast<std::uint8_t>(i);
    pt.height = t.height;
    pt.expires_in_seconds = t.expires;
    pt.n_txs = 2;
    pt.template_id = t.id;
    pt.target_relation = t.relation;
    // The receive time is the step's own time.
    return {now, PoolEvent{PoolEvent::Template{T0 + now, t.rtt, std::move(pt), t.wait_ms,
                                               t.long_poll, t.lane, t.pool}}};
}
Step poll(ms now, Lane lane, PoolErrorKind kind, std::string text = "HTTP 502 Bad Gateway") {
    // Every failure took 30 ms and asks for a 1000 ms retry; those numbers appear in the DEBUG
    // lines as "30 ms · retry 1000 ms".
    return {now, PoolEvent{PoolEvent::PollError{std::move(text), 30ms, 1000ms, kind, lane}}};
}
// A request failure's text and the kind the transport reports beside it.
struct Failed {
    std::string text;
    // PoolAnswer by default. In the cases below only Transport and HttpServerError failures count
    // toward moving off a pool.
    RequestFailure failure = RequestFailure::PoolAnswer;
};
// A failed operator template request of pool `pool`.
Step poll_pool(ms now, std::size_t pool, PoolErrorKind kind, const Failed& failed,
               std::uint64_t wait_ms = 0) {
    // wait_ms is the long-poll wait of the failed request; the last move case checks that the
    // failover counts such a failure from when it failed.
    return {now, PoolEvent{PoolEvent::PollError{failed.text, 30ms, 1000ms, kind, OP, pool, wait_ms,
                                                failed.failure}}};
}
// The defaults are generation 1, GPU 0, nonce 0x1234 and a 12 ms round trip, which the expected
// lines show as "12 ms".
Step share(ms now, Lane lane, SubmitOutcome outcome, std::uint64_t generation = 1,
           std::uint32_t gpu = 0, u128 nonce = 0x1234, std::chrono::nanoseconds rtt = 12ms) {
    return {now, PoolEvent{PoolEvent::SubmitResult{std::move(outcome), rtt, nonce, generation, gpu,
                                                   lane}}};
}
Step tick(ms now) { return {now, Tick{}}; }
// The time of an Expect step is left at 0 because run_case does not use it.
Step expect(States check) { return {0ms, Expect{std::move(check)}}; }

// A pool rejection of the given kind; the text shows only in DEBUG lines and in fatal errors.
O rejected(PoolErrorKind kind, std::string text = "RPC error") {
    return O{O::Rejected{std::move(text), kind}};
}

// One scenario. Level and GPU count set the console and the view, setup edits the fresh lanes, and
// steps run in order. The captured lines and the error are compared exactly once all steps have
// run or the first error has stopped them.
struct Case {
    std::string name = {};
    LogLevel level = LogLevel::Normal;
    std::size_t gpus = 1;
    bool operator_reusable = false;
    States setup;
    std::vector<Step> steps;
    std::vector<std::string> lines;                  // "TAG(colour) message"
    std::optional<std::string> error = std::nullopt; // the error that ends the sequence
    std::vector<OperatorPool> operator_pools = {};   // several: failover between them
};

// A captured line as "TAG(colour) message", or the raw line when it does not
// have the layout of a coloured console line.
std::string readable(std::string_view line) {
    static const std::map<std::string, std::string, std::less<>> colours = {
        {"\x1b[0m", "plain"}, {"\x1b[32m", "green"}, {"\x1b[33m", "yellow"}, {"\x1b[31m", "red"},
        {"\x1b[36m", "cyan"}, {"\x1b[34m", "blue"},  {"\x1b[2m", "dim"}};
    const std::string raw(line);
    if (line.size() < 10 || line.substr(8, 2) != "  ") return raw;
    line.remove_prefix(10);
    const auto seq_end = line.find('m');
    // The reset is searched for after the colour's m because a plain line's colour sequence is the
    // reset sequence itself.
    const auto reset = line.find("\x1b[0m ", seq_end == line.npos ? 0 : seq_end + 1);
    if (seq_end == line.npos || reset == line.npos) return raw;
    const auto colour = colours.find(line.substr(0, seq_end + 1));
    if (colour == colours.end()) return raw;
    std::string_view tag = line.substr(seq_end + 1, reset - seq_end - 1);
    if (tag.size() < 6) return raw; // the tag is padded to 6 inside the colour
    // The padding is removed so that expected lines give the bare tag, e.g. "JOB   " becomes JOB.
    while (tag.ends_with(' '))
        tag.remove_suffix(1);
    // reset + 5 skips the four bytes of the reset and the space after it.
    return fmt::format("{}({}) {}", tag, colour->second, line.substr(reset + 5));
}

// The text is split at newlines; a final newline adds no empty line because the loop stops at the
// end of the text.
std::vector<std::string> readable_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        auto nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(readable(std::string_view(text).substr(from, nl - from)));
        from = nl + 1;
    }
    return out;
}

// What a case leaves behind; lines and error are always compared, while lanes and metrics are read
// only by tests that need them.
struct Run {
    LanePoolState op;
    LanePoolState dev;
    std::vector<std::string> lines;
    std::optional<std::string> error;
    PoolMetrics metrics; // what the handling counted for the monitoring API
};

Run run_case(const Case& c) {
    // As JobExpiryAndItsOverflow shows, the third argument is the max age in seconds, so both
    // lanes have a 15 s age limit. As expect_pool states, the fourth is the long-poll wait: 0 for
    // the operator lane and 15000 ms for the developer lane. Only the operator lane can have a
    // reusable endpoint.
    Run run{LanePoolState(c.operator_reusable, 8, 15, 0, nullptr),
            LanePoolState(false, 8, 15, 15'000, nullptr),
            {},
            std::nullopt};
    // Setup runs before the capture starts, on lanes no event has touched yet.
    if (c.setup) c.setup(run.op, run.dev);
    PoolEventView view = make_pool_event_view(c.gpus, T0);
    // Only a case that lists pools replaces the view's pools, and the failover then gets one slot
    // per listed pool.
    if (!c.operator_pools.empty()) {
        view.operator_pools.pools = c.operator_pools;
        view.operator_pools.failover = PoolFailover(c.operator_pools.size());
    }
    test::CaptureStderr capture;
    for (const Step& step : c.steps) {
        if (const auto* event = std::get_if<PoolEvent>(&step.what)) {
            auto handled = handle_pool_event(*event, run.op, run.dev, view, Console{true, c.level},
                                             T0 + step.now);
            // A failed handling ends the case: its text becomes run.error and the later steps are
            // not run, which is how the fatal cases stop.
            if (!handled) {
                run.error = handled.error().full_text();
                break;
            }
        } else if (std::holds_alternative<Tick>(step.what)) {
            // A tick is given to both lanes, so one tick can retire jobs on either lane.
            tick_lanes(run.op, run.dev, T0 + step.now, Console{true, c.level});
        } else {
            const Expect& e = std::get<Expect>(step.what);
            e.check(run.op, run.dev);
            if (e.active_pool) {
                // Checked only when the Expect names a pool; the active index is read from the
                // view's failover, not from the lanes.
                EXPECT_EQ(view.operator_pools.active(), *e.active_pool);
            }
        }
    }
    run.lines = readable_lines(capture.take());
    // Copied out so that tests can read what the handling counted for monitoring.
    run.metrics = view.metrics;
    return run;
}

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Every case of a test shares this one loop, so SCOPED_TRACE tags each failure with the
        // case name.
        SCOPED_TRACE(c.name);
        const Run run = run_case(c);
        EXPECT_EQ(run.lines, c.lines);
        EXPECT_EQ(run.error, c.error);
    }
}

// Checks of the lane state at a point of a sequence.
// `generation`: the last one handed out; `job_generation`: the active job's
// (the cell the submission workers read), 0 without a job.
Step expect_job(Lane lane, std::optional<std::string> job, std::uint64_t generation,
                std::uint64_t job_generation) {
    // Once a job is retired, job_generation reads 0 while generation_counter keeps its value, so a
    // retired job and a live one can be told apart.
    return expect([=](LanePoolState& op, LanePoolState& dev) {
        const LanePoolState& l = lane == OP ? op : dev;
        EXPECT_EQ(l.job(), job);
        EXPECT_EQ(l.generation_counter(), generation);
        EXPECT_EQ(l.job_generation(), job_generation);
    });
}
Step expect_expiry(Lane lane, ms at) {
    return expect([=](LanePoolState& op, LanePoolState& dev) {
        // Compared as an offset from T0 so that expectations read like step times.
        EXPECT_EQ((lane == OP ? op : dev).expiry() - T0, at);
    });
}
Step expect_status(Lane lane, LaneStatus status) {
    return expect([=](LanePoolState& op, LanePoolState& dev) {
        EXPECT_EQ((lane == OP ? op : dev).status(), status);
    });
}
// Lets a case expect whatever status the lanes' own mapping gives a kind, without writing that
// status out here.
LaneStatus status_of(PoolErrorKind kind) { return lane_status_for(kind); }

// The round trip of 12.999999 ms prints as 12 ms and the wait is always 0 in these cases, so only
// lane, id, generation and relation vary.
std::string debug_new_job(std::string_view lane, std::string_view id, std::uint64_t generation,
                          std::string_view relation = "Equal") {
    return fmt::format("DEBUG(dim) {} template={} · generation {} · target {} ({}) · 12 ms · "
                       "requested wait 0 ms",
                       lane, id, generation, TARGET_HEX, relation);
}

TEST(PoolLanes, TemplatesBecomeJobs) {
    // A reusable job needs a reusable endpoint, a WorkTargetEasier target and an id of the form
    // ap<digits>-<digits>, as the JobKind test checks.
    const Tmpl reusable{.id = "ap12-34", .relation = TargetRelation::WorkTargetEasier};
    // In the first case work 1 arrives twice: the second time is a refresh that keeps generation 1
    // and writes a refresh line, and work 2 takes generation 2. The DEBUG line shows only the
    // first 12 characters of a long id. After the 29 750 ms expiry the same work gets generation 2
    // but no JOB line. A refresh of a reusable job keeps its 15 s age limit, an earlier expiry is
    // taken, and a long-poll answer at 12 s moves the expiry to 27 s.
    run_cases({
        {.name = "new job, refresh of the same work, then other work with the next generation",
         .level = LogLevel::Debug,
         .steps = {tmpl(0ms, {.id = "tmpl-000000000001-abc"}),
                   expect_job(OP, "tmpl-000000000001-abc", 1, 1),
                   tmpl(1000ms, {.id = "tmpl-000000000002", .height = 8, .wait_ms = 250}),
                   expect_job(OP, "tmpl-000000000002", 1, 1),
                   expect([](LanePoolState& op, LanePoolState&) {
                       // The refresh kept the job but stored the new template's height of 8.
                       EXPECT_EQ(op.active_template().height, 8u);
                       // For the refresh that arrived at 1000 ms, refresh_at is 2000 ms.
                       EXPECT_EQ(op.refresh_at() - T0, 2000ms);
                   }),
                   tmpl(2000ms, {.id = "t3", .work = 2, .height = 9}), expect_job(OP, "t3", 2, 2)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                   debug_new_job("operator", "tmpl-0000000", 1),
                   "DEBUG(dim) operator template refresh · 12 ms · requested wait 250 ms",
                   "JOB(blue) #9 · 30s · 2 tx", debug_new_job("operator", "t3", 2)}},
        {.name = "the same work after expiry is a new job without a JOB line",
         .steps = {tmpl(0ms, {}), tick(29'749ms), tick(29'750ms),
                   expect_job(OP, std::nullopt, 1, 0), tmpl(30'000ms, {.id = "t2"}),
                   expect_job(OP, "t2", 2, 2)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                   "POOL(yellow) current job expired · waiting for fresh work"}},
        {.name = "expires_in_seconds 0 expires at arrival",
         .level = LogLevel::Debug,
         .steps = {tmpl(5000ms, {.expires = 0}), expect_expiry(OP, 5000ms), tick(5000ms),
                   expect_job(OP, std::nullopt, 1, 0),
                   expect([](LanePoolState& op, LanePoolState&) {
                       // Retiring keeps the template and the work seen.
                       EXPECT_EQ(op.active_template().template_id, "t1");
                       // Keeping last_work_seen is what lets the same work after expiry go without
                       // a JOB line.
                       EXPECT_TRUE(op.last_work_seen().has_value());
                   })},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 0s · 2 tx",
                   debug_new_job("operator", "t1", 1),
                   "POOL(yellow) current job expired · waiting for fresh work",
                   "DEBUG(dim) operator job expired locally"}},
        {.name = "age limit of a reusable job; the developer lane's lines at verbose",
         .level = LogLevel::Verbose,
         .operator_reusable = true,
         .steps = {tmpl(0ms, reusable), tmpl(0ms, {.lane = DEV, .id = "ap12-34"}),
                   expect_expiry(OP, 15'000ms), expect_expiry(DEV, 29'750ms), tick(14'999ms),
                   tick(15'000ms), tick(29'749ms), tick(29'750ms),
                   expect_job(DEV, std::nullopt, 1, 0)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                   "JOB(blue) developer work #7 · 30s · 2 tx",
                   "POOL(yellow) current job expired · waiting for fresh work",
                   "POOL(yellow) developer job expired · waiting for fresh work"}},
        {.name = "only a long-poll answer extends a job",
         .operator_reusable = true,
         .steps = {tmpl(0ms, reusable), expect_expiry(OP, 15'000ms),
                   tmpl(10'000ms, reusable), // min(39.75 s, 25 s), then no later than 15 s
                   expect_expiry(OP, 15'000ms),
                   tmpl(11'000ms, {.id = "ap12-35",
                                   .expires = 2,
                                   .relation = TargetRelation::WorkTargetEasier}),
                   expect_expiry(OP, 12'750ms), // earlier is taken
                   tmpl(12'000ms, {.id = "ap12-36",
                                   .relation = TargetRelation::WorkTargetEasier,
                                   .long_poll = true}),
                   expect_expiry(OP, 27'000ms), expect_job(OP, "ap12-36", 1, 1)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx"}},
        {.name = "developer JOB lines wait for verbose; nothing at quiet",
         .level = LogLevel::Quiet,
         .steps = {tmpl(0ms, {}), tmpl(0ms, {.lane = DEV}), poll(1000ms, OP, PoolErrorKind::Other),
                   tick(60'000ms)},
         .lines = {}},
        {.name = "developer JOB line at normal is not written",
         .steps = {tmpl(0ms, {.lane = DEV}), tmpl(0ms, {})},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx"}},
    });
}

TEST(PoolLanes, JobExpiryNoticesAtMostOncePerLaneIn8Seconds) {
    // Each expires-0 job is retired at its arrival tick. POOL notices are written at 0 and 8000
    // ms, while the expiries at 100 and 7999 ms appear only as DEBUG lines, so a notice is allowed
    // again 8 s after the last one. In the second case each lane writes its own notice at 0 ms,
    // and the operator's at 1000 ms is held back.
    run_cases({
        {.name = "jobs that expire at arrival: one notice, the next after 8 s, the rest at debug",
         .level = LogLevel::Debug,
         .steps = {tmpl(0ms, {.expires = 0}), tick(0ms), tmpl(100ms, {.id = "t2", .expires = 0}),
                   tick(100ms), tmpl(7'999ms, {.id = "t3", .expires = 0}), tick(7'999ms),
                   tmpl(8'000ms, {.id = "t4", .expires = 0}), tick(8'000ms)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 0s · 2 tx",
                   debug_new_job("operator", "t1", 1),
                   "POOL(yellow) current job expired · waiting for fresh work",
                   "DEBUG(dim) operator job expired locally", debug_new_job("operator", "t2", 2),
                   "DEBUG(dim) operator job expired locally", debug_new_job("operator", "t3", 3),
                   "DEBUG(dim) operator job expired locally", debug_new_job("operator", "t4", 4),
                   "POOL(yellow) current job expired · waiting for fresh work",
                   "DEBUG(dim) operator job expired locally"}},
        {.name = "each lane has its own window",
         .level = LogLevel::Verbose,
         .steps = {tmpl(0ms, {.expires = 0}), tmpl(0ms, {.lane = DEV, .expires = 0}), tick(0ms),
                   tmpl(1'000ms, {.id = "t2", .expires = 0}), tick(1'000ms)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 0s · 2 tx",
                   "JOB(blue) developer work #7 · 0s · 2 tx",
                   "POOL(yellow) current job expired · waiting for fresh work",
                   "POOL(yellow) developer job expired · waiting for fresh work"}},
    });
}

// The wait before the lane may ask again, as an offset from T0 (none: no wait).
Step expect_backoff(Lane lane, std::optional<ms> until) {
    return expect([=](LanePoolState& op, LanePoolState& dev) {
        // Presence and time must both match, so std::nullopt expects no pending wait.
        const auto& at = (lane == OP ? op : dev).request_not_before();
        EXPECT_EQ(at.has_value(), until.has_value());
        if (at && until) {
            EXPECT_EQ(*at - T0, *until);
        }
    });
}

TEST(PoolLanes, TemplatesTheLaneCannotMineDelayItsNextRequest) {
    const States consumed = [](LanePoolState& op, LanePoolState&) {
        // Marks "used" as a consumed template id before the run.
        lane_fields(op).consumed_templates.push_back("used");
    };
    // After a Stale rejection of this job, the same id arriving at 20 ms has to wait until 120 ms.
    const Tmpl reusable{.id = "ap12-34", .relation = TargetRelation::WorkTargetEasier};
    // A long-poll with a 15000 ms wait. Answered at 50 ms with the same work, it sets a 100 ms
    // wait, up to 150 ms. With an 8 s round trip the pool held it long enough, and no wait is set.
    const Tmpl long_poll_answer{.id = "ap12-35",
                                .relation = TargetRelation::WorkTargetEasier,
                                .long_poll = true,
                                .wait_ms = 15'000};
    // Each unusable template sets a wait counted from its own arrival: 100, 200, 400, 800 and 1600
    // ms, then capped at 2000 ms (5100 → 7100). A usable template clears it, and a later consumed
    // id starts again at 100 ms (7200 → 7300). The three JOB lines match the three work values.
    run_cases({
        {.name = "a consumed single-use id again and again: 100 ms doubling to 2 s, then a usable "
                 "template ends the wait",
         .setup = consumed,
         .steps = {tmpl(0ms, {.id = "used"}), expect_backoff(OP, 100ms),
                   tmpl(100ms, {.id = "used"}), expect_backoff(OP, 300ms),
                   tmpl(300ms, {.id = "used"}), expect_backoff(OP, 700ms),
                   tmpl(700ms, {.id = "used"}), expect_backoff(OP, 1'500ms),
                   tmpl(1'500ms, {.id = "used"}), expect_backoff(OP, 3'100ms),
                   tmpl(3'100ms, {.id = "used"}), expect_backoff(OP, 5'100ms),
                   tmpl(5'100ms, {.id = "used"}), expect_backoff(OP, 7'100ms),
                   tmpl(7'100ms, {.id = "fresh", .work = 2}), expect_backoff(OP, std::nullopt),
                   tmpl(7'200ms, {.id = "used", .work = 3}), expect_backoff(OP, 7'300ms)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                   "JOB(blue) #7 · 30s · 2 tx", "JOB(blue) #7 · 30s · 2 tx"}},
        {.name = "a template that has expired on arrival",
         .steps = {tmpl(0ms, {.expires = 0}), expect_backoff(OP, 100ms), tick(0ms),
                   tmpl(100ms, {.id = "t2"}), expect_backoff(OP, std::nullopt)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 0s · 2 tx",
                   "POOL(yellow) current job expired · waiting for fresh work"}},
        {.name = "the id of the job the pool just called stale",
         .operator_reusable = true,
         .setup = [](LanePoolState& op, LanePoolState&) { lane_fields(op).in_flight = 1; },
         .steps = {tmpl(0ms, reusable), expect_backoff(OP, std::nullopt),
                   share(10ms, OP, rejected(PoolErrorKind::Stale)), tmpl(20ms, reusable),
                   expect_backoff(OP, 120ms)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                   "SHARE(yellow) stale · #1 · 12 ms"}},
        {.name = "a long-poll answered at once with the same work; one held long enough is fine",
         .operator_reusable = true,
         .steps = {tmpl(0ms, reusable), tmpl(50ms, long_poll_answer), expect_backoff(OP, 150ms),
                   tmpl(9'000ms, {.id = "ap12-36",
                                  .relation = TargetRelation::WorkTargetEasier,
                                  .long_poll = true,
                                  .wait_ms = 15'000,
                                  .rtt = 8s}),
                   expect_backoff(OP, std::nullopt)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx"}},
    });
}

TEST(PoolLanes, PollErrorNotices) {
    const Tmpl reusable{.id = "ap1-1", .relation = TargetRelation::WorkTargetEasier};
    // Under a live reusable job an Other failure writes only its DEBUG line and leaves the lane
    // Working; once the job has expired at 15 s, the next Other writes the notice.
    const auto other = PoolErrorKind::Other;
    // A Preparing notice says the current job remains active when a job is live, and waiting for a
    // job when none is.
    const auto preparing = PoolErrorKind::Preparing;
    // Other is noticed at 0 ms, silent from 1000 to 4000 ms and noticed again at 9500 ms.
    // Preparing is a new kind, so it is noticed at 10 000 ms and then held at 11 000. Other at 12
    // 000, and at 11 500 whose clock reads before the last notice, is held too. The template at 13
    // 000 writes connected. Because a template clears the last notice time, Other at 14 000 is
    // noticed, and the next template writes work resumed.
    run_cases({
        {.name = "one notice per kind within 8 s; a template after trouble resumes work",
         .steps = {poll(0ms, OP, other), poll(1000ms, OP, other), poll(2000ms, OP, other),
                   poll(3000ms, OP, other), poll(4000ms, OP, other),
                   expect_status(OP, status_of(other)),
                   poll(9'500ms, OP, other),      // 9.5 s after the last notice
                   poll(10'000ms, OP, preparing), // another kind: at once
                   poll(11'000ms, OP, preparing), // same kind again: held back
                   expect_status(OP, status_of(preparing)), poll(12'000ms, OP, other),
                   poll(11'500ms, OP, other), // the clock reads earlier than the notice
                   tmpl(13'000ms, {}),        // the first operator template: "connected"
                   expect_status(OP, LaneStatus::Working),
                   poll(14'000ms, OP, other), // a template forgets the last notice's time
                   tmpl(15'000ms, {.id = "t2", .work = 2}), poll(16'000ms, OP, preparing),
                   tmpl(17'000ms, {.id = "t3", .work = 2})},
         .lines = {"POOL(yellow) connection issue · retrying",
                   "POOL(yellow) connection issue · retrying",
                   "POOL(yellow) preparing next work · waiting for a job",
                   "POOL(yellow) connection issue · retrying", "INFO(green) connected",
                   "JOB(blue) #7 · 30s · 2 tx", "POOL(yellow) connection issue · retrying",
                   "POOL(green) work resumed", "JOB(blue) #7 · 30s · 2 tx",
                   "POOL(yellow) preparing next work · current job remains active",
                   "POOL(green) work resumed"}},
        {.name = "developer notices at verbose",
         .level = LogLevel::Verbose,
         .steps = {poll(0ms, DEV, preparing), tmpl(1000ms, {.lane = DEV}),
                   poll(2000ms, DEV, preparing), poll(3000ms, DEV, other),
                   tmpl(4000ms, {.lane = DEV, .id = "t2"})},
         .lines = {"POOL(yellow) developer pool preparing next work · waiting for a job",
                   "POOL(green) developer work resumed", "JOB(blue) developer work #7 · 30s · 2 tx",
                   "POOL(yellow) developer pool preparing next work · current job remains active",
                   "POOL(yellow) developer pool connection issue · retrying",
                   "POOL(green) developer work resumed"}},
        {.name = "developer notices at normal: none written, the status still follows",
         .steps = {poll(0ms, DEV, other), expect_status(DEV, status_of(other)),
                   tmpl(1000ms, {.lane = DEV}), expect_status(DEV, LaneStatus::Working)},
         .lines = {}},
        {.name = "Other under a live reusable job is quiet until the job expires",
         .level = LogLevel::Debug,
         .operator_reusable = true,
         .steps = {tmpl(0ms, reusable), poll(1000ms, OP, other),
                   expect_status(OP, LaneStatus::Working), poll(2000ms, OP, preparing),
                   tick(15'000ms), poll(16'000ms, OP, other, "connect timeout")},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                   debug_new_job("operator", "ap1-1", 1, "WorkTargetEasier"),
                   "DEBUG(dim) operator template RPC Other · 30 ms · retry 1000 ms · HTTP 502 Bad "
                   "Gateway",
                   "DEBUG(dim) operator template RPC Preparing · 30 ms · retry 1000 ms · HTTP 502 "
                   "Bad Gateway",
                   "POOL(yellow) preparing next work · current job remains active",
                   "POOL(yellow) current job expired · waiting for fresh work",
                   "DEBUG(dim) operator job expired locally",
                   "DEBUG(dim) operator template RPC Other · 30 ms · retry 1000 ms · connect "
                   "timeout",
                   "POOL(yellow) connection issue · retrying"}},
        {.name = "Other under a live single-use job is a notice",
         .steps = {tmpl(0ms, {}), poll(1000ms, OP, other)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                   "POOL(yellow) connection issue · retrying"}},
    });
}

// The operator lane's pool, job, and the endpoint flag and long-poll wait
// that came with the pool (the lane starts with a wait of 0 here).
Step expect_pool(std::size_t pool, std::optional<std::string> job, bool reusable,
                 std::uint64_t long_poll_wait_ms) {
    // The active pool is not lane state, so it rides on the Expect and run_case reads it from the
    // view.
    Step step = expect([=](LanePoolState& op, LanePoolState&) {
        EXPECT_EQ(op.job(), job);
        EXPECT_EQ(op.reusable_endpoint(), reusable);
        EXPECT_EQ(op.long_poll_wait_ms(), long_poll_wait_ms);
    });
    std::get<Expect>(step.what).active_pool = pool;
    return step;
}

TEST(PoolLanes, OperatorPoolMoves) {
    // The primary has a reusable endpoint and a 500 ms long-poll wait and the backups have
    // neither; on a move, the operator lane takes the flag and wait of the pool it moves to.
    const std::vector<OperatorPool> pools = {{"pool.example.org", true, 500},
                                             {"b1.example.org:8443", false, 0},
                                             {"b2.example.org", false, 0}};
    // A Transport failure; like HttpServerError below, it counts toward moving and is reported as
    // Other.
    const Failed refused{"POST https://pool.example.org/zelk-rpc/: Couldn't connect",
                         RequestFailure::Transport};
    const Failed unavailable{"HTTP 503 Service Unavailable from x",
                             RequestFailure::HttpServerError};
    const auto other = PoolErrorKind::Other;
    const std::string switched =
        "POOL(yellow) switched to b1.example.org:8443 · no work from pool.example.org for 20 s";
    const std::string issue = "POOL(yellow) connection issue · retrying";
    const std::string refused_debug =
        "DEBUG(dim) operator template RPC Other · 30 ms · retry 1000 ms · " + refused.text;
    // A failure from a pool that is not active gets another DEBUG layout that names the pool and
    // has no retry, as the b2 HTTP 500 line shows.
    const std::string unavailable_debug = "DEBUG(dim) operator template RPC Other · 30 ms · retry "
                                          "1000 ms · HTTP 503 Service Unavailable from x";
    // A move comes once 20 s have passed since the first failure on the active pool: 1000 → 21 030
    // ms here, 0 → 20 000 and 21 000 → 41 000 in the third case, and 5000 → 25 000 in the fourth,
    // where 24 900 is still too early. A move retires the job. A template from the primary moves
    // back to it, while a template from a backup that is not active is dropped. Generations run 1,
    // 2, 3 over ap1-1, t5 and ap2-7.
    run_cases({
        {.name = "20 s of connection failures move to the first backup; the primary's answer "
                 "moves back",
         .operator_reusable = true,
         .steps = {tmpl(0ms, {.id = "ap1-1", .relation = TargetRelation::WorkTargetEasier}),
                   poll_pool(1'000ms, 0, other, refused), poll_pool(10'000ms, 0, other, refused),
                   expect_pool(0, "ap1-1", true, 0), poll_pool(21'030ms, 0, other, refused),
                   expect_pool(1, std::nullopt, false, 0), // the primary's job is retired
                   expect_job(OP, std::nullopt, 1, 0),
                   // A late answer of the primary's poller counts for nothing more.
                   poll_pool(21'500ms, 0, other, refused),
                   tmpl(22'000ms, {.id = "t5", .work = 5, .pool = 1}),
                   expect_pool(1, "t5", false, 0),
                   tmpl(82'000ms, {.id = "ap2-7", .work = 7, .pool = 0}),
                   expect_pool(0, "ap2-7", true, 500), expect_job(OP, "ap2-7", 3, 3)},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                   "POOL(yellow) connection issue · retrying", switched,
                   "JOB(blue) #7 · 30s · 2 tx",
                   "POOL(green) back on pool.example.org · primary answered",
                   "JOB(blue) #7 · 30s · 2 tx"},
         .operator_pools = pools},
        {.name = "answers that are no transport failure keep the lane on its pool",
         .steps = {poll_pool(0ms, 0, PoolErrorKind::Preparing, {"RPC error: preparing"}),
                   poll_pool(
                       10'000ms, 0, other,
                       {"HTTP 404 Not Found from https://pool/", RequestFailure::HttpOtherStatus}),
                   poll_pool(30'000ms, 0, other, {"decode JSON-RPC response: bad"}),
                   expect_pool(0, std::nullopt, false, 0)},
         .lines = {"POOL(yellow) preparing next work · waiting for a job",
                   "POOL(yellow) connection issue · retrying",
                   "POOL(yellow) connection issue · retrying"},
         .operator_pools = pools},
        {.name = "a backup left behind is not heard; on from the last backup to the primary",
         .level = LogLevel::Debug,
         .steps =
             {poll_pool(0ms, 0, other, refused), poll_pool(20'000ms, 0, other, refused),
              tmpl(20'100ms, {.id = "late", .pool = 2}), poll_pool(21'000ms, 1, other, unavailable),
              poll_pool(21'500ms, 2, other,
                        {"HTTP 500 Internal Server Error from y", RequestFailure::HttpServerError}),
              poll_pool(41'000ms, 1, other, unavailable), poll_pool(42'000ms, 2, other, refused),
              poll_pool(62'000ms, 2, other, refused), expect_pool(0, std::nullopt, true, 500)},
         .lines =
             {refused_debug, issue, refused_debug, issue, switched,
              "DEBUG(dim) operator template dropped · from b2.example.org · not the active "
              "pool",
              unavailable_debug, issue,
              "DEBUG(dim) operator template RPC Other · b2.example.org (not active) · 30 ms · "
              "HTTP 500 Internal Server Error from y",
              unavailable_debug, issue,
              "POOL(yellow) switched to b2.example.org · no work from b1.example.org:8443 for "
              "20 s",
              refused_debug, issue, refused_debug, issue,
              "POOL(yellow) switched to pool.example.org · no work from b2.example.org for 20 s"},
         .operator_pools = pools},
        {.name = "a long-poll dropped within its hold counts from its failure, not its start",
         .steps = {poll_pool(5'000ms, 0, other, refused, 15'000),
                   poll_pool(24'900ms, 0, other, refused), expect_pool(0, std::nullopt, false, 0),
                   poll_pool(25'000ms, 0, other, refused), expect_pool(1, std::nullopt, false, 0)},
         .lines = {issue, issue, switched},
         .operator_pools = pools},
        {.name = "an authentication failure of any pool ends the run",
         .steps = {poll_pool(0ms, 2, PoolErrorKind::Unauthorized,
                             {"HTTP 401 Unauthorized from z", RequestFailure::HttpOtherStatus})},
         // A line says what sets the token; the error keeps its text.
         .lines = {"POOL(red) operator pool refused the bearer token \u00B7 set it with --key "
                   "TOKEN or the "
                   "environment entry ZELK_MINING_KEY (--key wins)"},
         .error = "operator pool authentication failed while fetching a template: HTTP 401 "
                  "Unauthorized from z",
         .operator_pools = pools},
    });
}

TEST(PoolLanes, OperatorPoolMovesAreCounted) {
    // With two pools the move goes to pool 1 and back.
    const std::vector<OperatorPool> pools = {{"pool.example.org", true, 500},
                                             {"b1.example.org:8443", false, 0}};
    const Failed refused{"POST https://pool.example.org/zelk-rpc/: Couldn't connect",
                         RequestFailure::Transport};
    const auto other = PoolErrorKind::Other;
    // The same case is run twice: with both pools listed, then with none.
    Case c{.name = "to the backup and back",
           .operator_reusable = true,
           .steps = {tmpl(0ms, {.id = "ap1-1", .relation = TargetRelation::WorkTargetEasier}),
                     poll_pool(1'000ms, 0, other, refused), poll_pool(10'000ms, 0, other, refused),
                     poll_pool(21'030ms, 0, other, refused), expect_pool(1, std::nullopt, false, 0),
                     tmpl(22'000ms, {.id = "t5", .work = 5, .pool = 1}),
                     tmpl(82'000ms, {.id = "ap2-7", .work = 7, .pool = 0}),
                     expect_pool(0, "ap2-7", true, 500)},
           .operator_pools = pools};
    const auto run = run_case(c);
    ASSERT_FALSE(run.error);
    const LanePoolMetrics& op = run.metrics.lanes[lane_index(Lane::Operator)];
    EXPECT_EQ(op.moves_to_backup, 1u);
    EXPECT_EQ(op.moves_to_primary, 1u);
    // Three template failures of kind Other were counted, one for each poll_pool step.
    EXPECT_EQ(op.template_errors[pool_error_kind_index(other)], 3u);
    ASSERT_EQ(op.pool_up.size(), 2u);
    EXPECT_EQ(op.pool_up[0], true); // answered again at the end
    EXPECT_EQ(op.pool_up[1], true);
    // A single pool never moves.
    c.operator_pools.clear();
    // The Expect steps are removed because they check pool 1 and the listed pools' flags, which do
    // not apply once no pools are listed.
    c.steps.erase(
        std::remove_if(c.steps.begin(), c.steps.end(),
                       [](const Step& s) { return std::holds_alternative<Expect>(s.what); }),
        c.steps.end());
    const auto single = run_case(c);
    EXPECT_EQ(single.metrics.lanes[lane_index(Lane::Operator)].moves_to_backup, 0u);
    EXPECT_EQ(single.metrics.lanes[lane_index(Lane::Operator)].moves_to_primary, 0u);
}

// n accepted operator shares 10 ms apart, then a check of the counters. The check assumes setup
// put 20 in flight and that each result takes one.
std::vector<Step> accepted_burst(std::size_t n) {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < n; ++i)
        steps.push_back(share(ms(10 * i), OP, O{O::Accepted{}}));
    steps.push_back(expect([n](LanePoolState& op, LanePoolState&) {
        EXPECT_EQ(op.counters().accepted, n);
        EXPECT_EQ(op.in_flight(), 20 - n);
    }));
    return steps;
}

// Only the operator lane suppresses lines here; the developer lane's count must stay 0.
Step expect_suppressed(std::uint64_t n) {
    return expect([n](LanePoolState& op, LanePoolState& dev) {
        EXPECT_EQ(op.counters().limit_suppressed, n);
        EXPECT_EQ(dev.counters().limit_suppressed, 0u);
    });
}

TEST(PoolLanes, ShareLineLimiter) {
    const States twenty_in_flight = [](LanePoolState& op, LanePoolState&) {
        lane_fields(op).in_flight = 20;
    };
    // At normal, eight lines fit in one second's window, so twelve shares write #1 to #8 and
    // suppress four.
    std::vector<Step> normal = accepted_burst(12);
    normal.push_back(expect_suppressed(4));
    normal.push_back(share(1'100ms, OP, O{O::Accepted{}})); // a new window
    // The share at 1100 ms opens a new window and is written as #13, so the count stays at 4.
    normal.push_back(expect_suppressed(4));
    std::vector<std::string> normal_lines;
    for (int i = 1; i <= 8; ++i)
        normal_lines.push_back(fmt::format("SHARE(green) accepted · #{} · 12 ms", i));
    normal_lines.push_back("SHARE(green) accepted · #13 · 12 ms");

    // At debug each share writes its DEBUG line and none is counted as suppressed.
    std::vector<Step> debug = accepted_burst(12);
    debug.push_back(expect_suppressed(0));
    const std::vector<std::string> debug_lines(
        12, "DEBUG(green) operator share accepted · GPU0 · nonce 00000000000000000000000000001234 "
            "· generation 1 · RTT 12 ms");

    run_cases({
        {.name = "twelve accepted shares in one second at normal",
         .setup = twenty_in_flight,
         .steps = normal,
         .lines = normal_lines},
        {.name = "twelve accepted shares in one second at debug",
         .level = LogLevel::Debug,
         .setup = twenty_in_flight,
         .steps = debug,
         .lines = debug_lines},
    });

    // The window on its own: a clock that reads earlier than the window's
    // start counts as within it.
    ShareLineWindow window{T0, 0};
    std::uint64_t suppressed = 0;
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(admit_share_line(window, T0 + 999ms, suppressed));
    // 5 s before the start counts as inside the full window, so the line is refused and counted.
    EXPECT_FALSE(admit_share_line(window, T0 - 5s, suppressed));
    EXPECT_FALSE(admit_share_line(window, T0 + 999ms, suppressed));
    EXPECT_EQ(suppressed, 2u);
    // At exactly 1 s a new window starts at that time, with this line as its first.
    EXPECT_TRUE(admit_share_line(window, T0 + 1s, suppressed));
    EXPECT_EQ(window.start, T0 + 1s);
    EXPECT_EQ(window.count, 1u);
}

TEST(PoolLanes, ShareResults) {
    // Ten in flight on each lane; the nine results leave one, which the final check expects.
    const States in_flight_10 = [](LanePoolState& op, LanePoolState& dev) {
        lane_fields(op).in_flight = 10;
        lane_fields(dev).in_flight = 10;
    };
    const std::string timed_out = "POST https://pool/: Operation timed out after 5000 milliseconds";
    // Every outcome once, on the given lane and GPU.
    auto every_outcome = [&](Lane lane, std::uint32_t gpu, u128 nonce) {
        return std::vector<Step>{
            share(0ms, lane, O{O::Accepted{}}, 1, gpu, nonce),
            share(0ms, lane, O{O::ExpiredLocally{}}, 1, gpu, nonce, 0ns),
            share(0ms, lane, O{O::CancelledLocally{}}, 1, gpu, nonce, 0ns),
            share(0ms, lane, rejected(PoolErrorKind::Preparing), 1, gpu, nonce),
            share(0ms, lane, rejected(PoolErrorKind::Duplicate), 1, gpu, nonce),
            share(0ms, lane, rejected(PoolErrorKind::Other, "RPC error: Invalid Nonce"), 1, gpu,
                  nonce),
            share(0ms, lane, rejected(PoolErrorKind::Other, "HTTP 500 Internal Server Error"), 1,
                  gpu, nonce),
            share(0ms, lane, rejected(PoolErrorKind::Stale), 1, gpu, nonce),
            share(0ms, lane, O{O::Timeout{timed_out}}, 1, gpu, nonce, 5'000'400us),
            expect([lane](LanePoolState& op, LanePoolState& dev) {
                const LaneShareCounters& c = (lane == OP ? op : dev).counters();
                EXPECT_EQ(c.accepted, 1u);
                EXPECT_EQ(c.expired, 1u);
                EXPECT_EQ(c.cancelled, 1u);
                EXPECT_EQ(c.rejected, 3u);
                EXPECT_EQ(c.duplicate, 1u);
                EXPECT_EQ(c.stale, 1u);
                EXPECT_EQ(c.timeout, 1u);
                // Every result, including the local expiry and cancellation, takes one from in
                // flight.
                EXPECT_EQ((lane == OP ? op : dev).in_flight(), 1u);
            })};
    };
    // The developer lane gets a job first so that the Stale result can retire it.
    std::vector<Step> debug_steps{tmpl(0ms, {.lane = DEV})};
    for (Step& s : every_outcome(DEV, 2, U128_MAX))
        debug_steps.push_back(std::move(s));
    debug_steps.push_back(expect_job(DEV, std::nullopt, 1, 0)); // the Stale result retired it
    const std::string nonce_max = "nonce ffffffffffffffffffffffffffffffff";

    // With one GPU the GPU field is left out of short lines, and with two it reads GPU1. Invalid
    // Nonce shows as invalid work and HTTP 500 as pool error. Developer short lines need verbose,
    // and at normal they are neither written nor counted as suppressed. In DEBUG lines the
    // Preparing rejection leaves out both nonce and text.
    run_cases({
        {.name = "short lines with two GPUs",
         .gpus = 2,
         .setup = in_flight_10,
         .steps = every_outcome(OP, 1, 0x1234),
         .lines = {"SHARE(green) accepted · GPU1 · #1 · 12 ms",
                   "SHARE(red) rejected · GPU1 · pool preparing · 12 ms",
                   "SHARE(red) rejected · GPU1 · duplicate · 12 ms",
                   "SHARE(red) rejected · GPU1 · invalid work · 12 ms",
                   "SHARE(red) rejected · GPU1 · pool error · 12 ms",
                   "SHARE(yellow) stale · GPU1 · #1 · 12 ms",
                   "SHARE(yellow) submit timeout · GPU1 · outcome unknown · 5000 ms"}},
        {.name = "developer short lines with one GPU at verbose",
         .level = LogLevel::Verbose,
         .setup = in_flight_10,
         .steps = every_outcome(DEV, 0, 0x1234),
         .lines = {"SHARE(green) developer accepted · #1 · 12 ms",
                   "SHARE(red) developer rejected · pool preparing · 12 ms",
                   "SHARE(red) developer rejected · duplicate · 12 ms",
                   "SHARE(red) developer rejected · invalid work · 12 ms",
                   "SHARE(red) developer rejected · pool error · 12 ms",
                   "SHARE(yellow) developer stale · #1 · 12 ms",
                   "SHARE(yellow) developer submit timeout · outcome unknown · 5000 ms"}},
        {.name = "developer share lines at normal: none, and none counted as suppressed",
         .setup = in_flight_10,
         .steps = every_outcome(DEV, 0, 0x1234),
         .lines = {}},
        {.name = "detailed lines at debug",
         .level = LogLevel::Debug,
         .setup = in_flight_10,
         .steps = debug_steps,
         .lines = {"JOB(blue) developer work #7 · 30s · 2 tx", debug_new_job("developer", "t1", 1),
                   "DEBUG(green) developer share accepted · GPU2 · " + nonce_max +
                       " · generation 1 · RTT 12 ms",
                   "DEBUG(dim) developer queued share expired locally · GPU2 · generation 1",
                   "DEBUG(dim) developer queued share cancelled locally · GPU2 · generation 1",
                   "DEBUG(red) developer share rejected · GPU2 · generation 1 · RTT 12 ms · pool "
                   "preparing",
                   "DEBUG(red) developer share duplicate · GPU2 · " + nonce_max +
                       " · generation 1 · RTT 12 ms",
                   "DEBUG(red) developer share rejected · GPU2 · " + nonce_max +
                       " · generation 1 · RTT 12 ms · RPC error: Invalid Nonce",
                   "DEBUG(red) developer share rejected · GPU2 · " + nonce_max +
                       " · generation 1 · RTT 12 ms · HTTP 500 Internal Server Error",
                   "DEBUG(yellow) developer share stale · GPU2 · " + nonce_max +
                       " · generation 1 · RTT 12 ms · matching job invalidated",
                   "DEBUG(yellow) developer share submit timeout · GPU2 · " + nonce_max +
                       " · generation 1 · RTT 5000 ms · retired job · " + timed_out}},
    });
}

TEST(PoolLanes, StaleAndTimeoutRetireOnlyTheCurrentGeneration) {
    const auto stale = rejected(PoolErrorKind::Stale);
    const std::string nonce = "nonce 00000000000000000000000000001234";
    // Stale for generation 3 while the job has 4 leaves the job and says retired job. Stale for 4
    // retires the job, and a Timeout for the current generation 5 retires that one too.
    run_cases({{
        .name = "stale for an older generation, then for the current one; then a timeout",
        .level = LogLevel::Debug,
        .setup =
            [](LanePoolState& op, LanePoolState&) {
                // The counter starts at 2, so the two templates take generations 3 and 4.
                lane_fields(op).generation_counter = 2;
                lane_fields(op).in_flight = 5;
            },
        .steps = {tmpl(0ms, {}), tmpl(0ms, {.id = "t2", .work = 2}), expect_job(OP, "t2", 4, 4),
                  share(100ms, OP, stale, 3), expect_job(OP, "t2", 4, 4),
                  share(200ms, OP, stale, 4), expect_job(OP, std::nullopt, 4, 0),
                  tmpl(300ms, {.id = "t3", .work = 3}), expect_job(OP, "t3", 5, 5),
                  share(400ms, OP, O{O::Timeout{"timed out"}}, 5, 0, 0x1234, 5s),
                  expect_job(OP, std::nullopt, 5, 0)},
        .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx",
                  debug_new_job("operator", "t1", 3), "JOB(blue) #7 · 30s · 2 tx",
                  debug_new_job("operator", "t2", 4),
                  "DEBUG(yellow) operator share stale · GPU0 · " + nonce +
                      " · generation 3 · RTT 12 ms · retired job",
                  "DEBUG(yellow) operator share stale · GPU0 · " + nonce +
                      " · generation 4 · RTT 12 ms · matching job invalidated",
                  "JOB(blue) #7 · 30s · 2 tx", debug_new_job("operator", "t3", 5),
                  "DEBUG(yellow) operator share submit timeout · GPU0 · " + nonce +
                      " · generation 5 · RTT 5000 ms · matching job invalidated · timed out"},
    }});
}

// After a reload replaced the operator pools, a share a replaced pool refuses
// for its token is counted as rejected; the same refusal of a share sent to the
// new pools still ends the run.
TEST(PoolLanes, AReplacedPoolRefusingAShareDoesNotEndTheRun) {
    LanePoolState op(false, 8, 15, 0, nullptr);
    LanePoolState dev(false, 8, 15, 15'000, nullptr);
    PoolEventView view = make_pool_event_view(1, T0);
    LaneEndpoint endpoint;
    endpoint.url = "https://new.test/";
    // The view's pools become one new endpoint, with its URL passed through unchanged.
    view.operator_pools = replacement_operator_pools(
        1, std::vector{endpoint}, [](std::string_view url) { return std::string(url); }, 0, {},
        nullptr);
    // Results of generation 3 or below come from the replaced pools, and those of 4 and above from
    // the new ones.
    view.operator_pools.replaced_generations = 3;
    // Two queued shares give two in flight, one for each refusal below.
    op.note_share_queued("t", false, 0, 1);
    op.note_share_queued("u", false, 0, 1);
    test::CaptureStderr capture;
    const Console console{false, LogLevel::Normal};
    const auto refused = [&](std::uint64_t generation) {
        return std::get<PoolEvent>(
            share(0ms, OP, rejected(PoolErrorKind::Unauthorized, "HTTP 401"), generation).what);
    };
    // A refusal of generation 3 came from a replaced pool: it is counted as rejected and takes one
    // from in flight.
    EXPECT_TRUE(handle_pool_event(refused(3), op, dev, view, console, T0));
    EXPECT_EQ(op.counters().rejected, 1u);
    EXPECT_EQ(op.in_flight(), 1u);
    // Generation 4 came from the new pools, so the same refusal ends the run.
    const Result<void> fatal = handle_pool_event(refused(4), op, dev, view, console, T0);
    ASSERT_FALSE(fatal);
    EXPECT_EQ(fatal.error().full_text(),
              "operator pool authentication failed during submit: HTTP 401");
    // The captured lines are taken and not checked.
    capture.take();
}

TEST(PoolLanes, FatalErrors) {
    // One share in flight per lane, so each lane expects exactly one result.
    const States one_in_flight = [](LanePoolState& op, LanePoolState& dev) {
        lane_fields(op).in_flight = 1;
        lane_fields(dev).in_flight = 1;
    };
    // Each case stops at its error. The operator poll after the developer refusal is never
    // handled. A second Accepted finds nothing in flight. A second new work after generation
    // U64_MAX cannot get another generation.
    run_cases({
        {.name = "authentication refused while fetching a template",
         .level = LogLevel::Debug,
         .steps = {poll(0ms, DEV, PoolErrorKind::Unauthorized, "HTTP 401 Unauthorized"),
                   poll(0ms, OP, PoolErrorKind::Other)},
         .lines =
             {"POOL(red) developer pool refused the built-in developer token \u00B7 nothing to set "
              "here: the developer endpoint and its token are pinned in the binary"},
         .error = "developer pool authentication failed while fetching a template: HTTP 401 "
                  "Unauthorized"},
        {.name = "authentication refused during submit",
         .setup = one_in_flight,
         .steps = {share(0ms, OP, rejected(PoolErrorKind::Unauthorized, "HTTP 403 Forbidden"))},
         .lines = {"POOL(red) operator pool refused the bearer token \u00B7 set it with --key "
                   "TOKEN or the "
                   "environment entry ZELK_MINING_KEY (--key wins)"},
         .error = "operator pool authentication failed during submit: HTTP 403 Forbidden"},
        {.name = "a result without a pending submission",
         .setup = one_in_flight,
         .steps = {share(0ms, DEV, O{O::Accepted{}}), share(0ms, DEV, O{O::Accepted{}})},
         .lines = {},
         .error = "submission result arrived without a pending submission"},
        {.name = "the generation counter runs out",
         .setup = [](LanePoolState& op,
                     LanePoolState&) { lane_fields(op).generation_counter = U64_MAX - 1; },
         .steps = {tmpl(0ms, {}), expect_job(OP, "t1", U64_MAX, U64_MAX),
                   tmpl(0ms, {.id = "t2", .work = 2})},
         .lines = {"INFO(green) connected", "JOB(blue) #7 · 30s · 2 tx"},
         .error = "CUDA job generation counter exhausted"},
    });
}

TEST(PoolLanes, ProcessPoolEventsDrainsInOrderAndStopsAtTheFirstError) {
    auto op = LanePoolState(false, 8, 15, 0, nullptr);
    auto dev = LanePoolState(false, 8, 15, 15'000, nullptr);
    // The real clock is used because process_pool_events takes no time argument.
    PoolEventView view = make_pool_event_view(1, PoolClock::now());
    auto [tx, rx] = make_channel<PoolEvent>(std::nullopt);
    auto send = [&tx](Step step) { tx.send(std::get<PoolEvent>(std::move(step.what))); };
    send(tmpl(0ms, {}));
    send(tmpl(0ms, {.id = "t2", .work = 2}));
    send(share(0ms, OP, O{O::Accepted{}})); // nothing is in flight
    send(tmpl(0ms, {.id = "t3", .work = 3}));

    test::CaptureStderr capture;
    // At quiet no line is written, which the empty capture at the end checks.
    auto first = process_pool_events(rx, op, dev, view, Console{false, LogLevel::Quiet});
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().full_text(), "submission result arrived without a pending submission");
    // t1 and t2 took generations 1 and 2; the error stopped the drain before t3.
    EXPECT_EQ(op.job_generation(), 2u); // both templates before the error were handled
    // The event after the error is still queued; a later call handles it and
    // returns success on an empty, then on a closed channel.
    EXPECT_TRUE(
        process_pool_events(rx, op, dev, view, Console{false, LogLevel::Quiet}).has_value());
    EXPECT_EQ(op.job(), "t3");
    // Dropping the only sender closes the channel; draining it still succeeds.
    tx.reset();
    EXPECT_TRUE(
        process_pool_events(rx, op, dev, view, Console{false, LogLevel::Quiet}).has_value());
    EXPECT_EQ(capture.take(), "");
}

TEST(PoolLanes, JobKind) {
    struct Case {
        bool reusable_endpoint;
        TargetRelation relation;
        std::string id;
        JobKind kind;
    };
    const auto easier = TargetRelation::WorkTargetEasier;
    const auto reusable = JobKind::ReusableShareJob;
    const auto single = JobKind::SingleUseCapability;
    // A reusable job needs all three: a reusable endpoint, WorkTargetEasier, and an id made of
    // lower-case ap, one or more ASCII digits, a dash and one or more ASCII digits with nothing
    // else. Missing any one gives single-use.
    const Case cases[] = {
        {true, easier, "ap1-2", reusable},
        {true, easier, "ap0123-456789", reusable},
        {false, easier, "ap1-2", single},
        {true, TargetRelation::Equal, "ap1-2", single},
        {true, TargetRelation::WorkTargetHarder, "ap1-2", single},
        {true, easier, "ap-2", single},
        {true, easier, "ap1-", single},
        {true, easier, "ap12", single},
        {true, easier, "ap1-2-3", single},
        {true, easier, "ap1-2x", single},
        {true, easier, "xap1-2", single},
        {true, easier, "AP1-2", single},
        {true, easier, "ap1 -2", single},
        {true, easier, "ap\u0661-2", single}, // a digit, but not an ASCII one
        {true, easier, "", single},
    };
    for (const auto& c : cases) {
        auto lane = LanePoolState(c.reusable_endpoint, 8, 15, 0, nullptr);
        PoolTemplate t;
        t.template_id = c.id;
        t.target_relation = c.relation;
        EXPECT_EQ(job_kind(lane, t), c.kind) << c.id << " " << c.reusable_endpoint;
    }
    EXPECT_EQ(job_kind_name(reusable), "ReusableShareJob");
    EXPECT_EQ(job_kind_name(single), "SingleUseCapability");
}

TEST(PoolLanes, JobExpiryAndItsOverflow) {
    struct Case {
        std::string what;
        bool reusable;
        std::uint64_t expires;
        std::uint64_t max_age;
        PoolClock::duration expiry; // after arrival
    };
    const auto clock_max_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(PoolClock::duration::max()).count());
    // Single-use expiry is the template's seconds less 250 ms, and never before arrival. Reusable
    // expiry is the earlier of that and the max age: 30 s against 15 s gives 15 s, and 10 s gives
    // 9750 ms. A sum that overflows the clock gives an expiry at arrival, except that a single-use
    // job never uses the max age.
    const Case cases[] = {
        {"single-use", false, 30, 15, 29'750ms},
        {"reusable, the age limit first", true, 30, 15, 15s},
        {"reusable, the template first", true, 10, 15, 9'750ms},
        {"expires 0", false, 0, 15, 0s},
        {"reusable, expires 0", true, 0, 15, 0s},
        {"expires 1", false, 1, 15, 750ms},
        {"arrival + E overflows", false, U64_MAX, 15, 0s},
        {"arrival + E overflows, reusable", true, U64_MAX, 15, 0s},
        {"arrival + E overflows by little", false, clock_max_seconds, 15, 0s},
        {"arrival + max age overflows", true, 30, U64_MAX, 0s},
        {"max age beyond the clock, single-use", false, 30, U64_MAX, 29'750ms},
    };
    // An arrival late enough that a sum of some 292 years overflows the clock.
    const PoolClock::time_point arrival = PoolClock::time_point(PoolClock::duration::max() / 2);
    for (const auto& c : cases) {
        // The endpoint is reusable in every case, so the id alone decides the kind.
        auto lane = LanePoolState(true, 8, c.max_age, 0, nullptr);
        PoolTemplate t;
        // With WorkTargetEasier, ap1-1 makes a reusable job and t1 a single-use one.
        t.template_id = c.reusable ? "ap1-1" : "t1";
        t.target_relation = TargetRelation::WorkTargetEasier;
        t.expires_in_seconds = c.expires;
        EXPECT_EQ(job_expiry(lane, t, arrival) - arrival, c.expiry) << c.what;
    }
}

} // namespace
} // namespace zelk
