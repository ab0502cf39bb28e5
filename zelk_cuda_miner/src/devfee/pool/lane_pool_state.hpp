#pragma once
// The scheduler's state of one pool lane: its active job, the pool's health as
// last reported, its submissions in flight and consumed templates, and the
// lane's share counters. One per lane, created at run set-up, owned by the
// scheduler thread and changed only through its member functions. The job
// generation is held once, in the run's cell that the lane's submission
// workers read (RunCells); the lane writes it and reads it back from there.
// Which of the operator lane's pools is active is the failover's
// (OperatorPools), not the lane's.
//
// Also here: what kind of job a template makes (job_kind) and when a job
// expires (job_expiry). The console lines about all this are written by the
// pool event handling (pool_events), which calls these.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/console_log.hpp"
#include "devfee/pool/pool_error.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/pool/pool_template.hpp"
#include "devfee/support/lane.hpp"
#include "error.hpp"

namespace zelk {

// Share counters of one lane, each saturating.
struct LaneShareCounters {
    std::uint64_t accepted = 0;
    std::uint64_t duplicate = 0;
    std::uint64_t stale = 0;
    std::uint64_t rejected = 0;
    std::uint64_t timeout = 0;
    std::uint64_t expired = 0;          // shares expired locally
    std::uint64_t cancelled = 0;        // shares cancelled locally
    std::uint64_t limit_suppressed = 0; // share lines held back by the line limiter
    // Kept by the scheduler's share dispatch:
    std::uint64_t queue_dropped = 0;             // every submission queue was full
    std::uint64_t single_use_suppressed = 0;     // unsubmitted candidates of single-use jobs
    std::uint64_t reusable_share_suppressed = 0; // unsubmitted candidates of reusable jobs

    friend bool operator==(const LaneShareCounters&, const LaneShareCounters&) = default;
};

// Which of a lane's share counters an event adds to.
enum class ShareCount : std::uint8_t {
    Accepted,
    Duplicate,
    Stale,
    Rejected,
    Timeout,
    Expired,
    Cancelled,
    LimitSuppressed,
    QueueDropped,
    SingleUseSuppressed,
    ReusableShareSuppressed,
};

// How the lane's pool answered its last template request: working, or the
// kind of the failure.
enum class LaneStatus : std::uint8_t { Working, Preparing, Stale, Duplicate, Unauthorized, Other };
LaneStatus lane_status_for(PoolErrorKind kind);

// The pow fields and difficulty target of the last installed job.
struct SeenWork {
    std::array<std::uint8_t, POW_FIELDS_BYTES> pow_fields{};
    std::array<std::uint8_t, TARGET_BYTES> difficulty_target{};

    friend bool operator==(const SeenWork&, const SeenWork&) = default;
};

// The last pool notice written for a lane: its kind and, while it counts for
// the repeat window, when it was written.
struct LaneIssue {
    PoolErrorKind kind = PoolErrorKind::Other;
    std::optional<std::chrono::steady_clock::time_point> at;
};

// A failed template request as the lane keeps it: the full text that says so,
// and how it failed (what the wait notice reads, so that no text is parsed).
struct PollFailure {
    std::string text;
    RequestFailure failure = RequestFailure::PoolAnswer;
};

// Template ids already used by single-use jobs, oldest first.
inline constexpr std::size_t CONSUMED_TEMPLATES_REMEMBERED = 256;

// A job closer than this to its expiry is not started.
inline constexpr std::chrono::milliseconds MIN_JOB_TIME_LEFT{100};

// After a template the lane cannot mine, the next request waits: 100 ms after
// the first such template in a row, twice as long after each further one, at
// most 2 s. A usable template ends the wait.
inline constexpr std::chrono::milliseconds FIRST_UNUSABLE_BACKOFF{100};
inline constexpr std::chrono::milliseconds MAX_UNUSABLE_BACKOFF{2'000};

// What installing a template did to the lane, for the lines that report it.
struct JobInstallation {
    bool refresh = false;      // same work as the active job: generation unchanged
    bool work_changed = false; // a new job whose work differs from last_work_seen
    LaneStatus previous_status = LaneStatus::Working;
    std::uint64_t generation = 0; // the lane's job generation afterwards
    // The template cannot be mined: a single-use id already consumed, too
    // close to (or past) its expiry, the id of the job the pool refused last,
    // or a long-poll answered at once with the same work.
    bool unusable = false;
};

class LanePoolState {
public:
    using Clock = std::chrono::steady_clock;

    // Everything the lane holds. Only the member functions below write it;
    // tests reach it through LanePoolStateTestPeer to set up a state directly.
    struct Fields {
        std::optional<SeenWork> last_work_seen; // absent until the first template is installed
        Clock::time_point expiry{};             // end of the active job's validity
        Clock::time_point refresh_at{}; // last installed or refreshed template's arrival + 1 s
        PoolTemplate active_template;   // the active job's template (kept after the job is retired)
        std::optional<std::string> job; // the active job's template id; absent: no active job
        std::chrono::seconds max_job_age{0}; // --vesk-max-job-age-seconds
        // The active job's generation, or 0 without a job: the run's cell, read
        // by the lane's submission workers.
        std::shared_ptr<std::atomic<std::uint64_t>> job_generation =
            std::make_shared<std::atomic<std::uint64_t>>(0);
        std::uint64_t long_poll_wait_ms = 0;
        LaneIssue last_issue;
        std::uint64_t generation_counter = 0; // last generation handed out; the first job gets 1
        std::uint64_t in_flight = 0;          // submissions sent and not yet answered
        std::uint64_t in_flight_limit = 0;    // 2 x the lane's submission workers
        LaneShareCounters counters;
        bool reusable_endpoint = false;
        bool request_pending = false;
        LaneStatus status = LaneStatus::Working;
        std::deque<std::string> consumed_templates; // at most CONSUMED_TEMPLATES_REMEMBERED
        std::size_t submit_cursor = 0;              // next submission worker to offer a share to
        std::optional<std::string> retired_job;     // the template id of the job refused last
        std::uint32_t unusable_in_a_row = 0;        // templates that could not be mined
        std::optional<Clock::time_point> request_not_before; // the back-off after those
        std::optional<Clock::time_point> expiry_notice_at;   // the last job-expiry notice
        Clock::time_point job_since{};                // when the active job's work first arrived
        std::optional<LaneIssue> last_failure;        // the last failed template request, and when
        std::optional<PollFailure> last_poll_failure; // that failure's text and kind
    };

    // No job, status working, counters 0, no room for submissions.
    LanePoolState() = default;
    // A lane state as run set-up creates it: no job, status working, counters
    // 0, the job generation cell `job_generation` (a new one when null) set to 0.
    LanePoolState(bool reusable_endpoint, std::uint64_t in_flight_limit,
                  std::uint64_t max_job_age_seconds, std::uint64_t long_poll_wait_ms,
                  std::shared_ptr<std::atomic<std::uint64_t>> job_generation);

    const std::optional<SeenWork>& last_work_seen() const { return f_.last_work_seen; }
    Clock::time_point expiry() const { return f_.expiry; }
    Clock::time_point refresh_at() const { return f_.refresh_at; }
    const PoolTemplate& active_template() const { return f_.active_template; }
    const std::optional<std::string>& job() const { return f_.job; }
    std::chrono::seconds max_job_age() const { return f_.max_job_age; }
    // The active job's generation, 0 without a job.
    std::uint64_t job_generation() const { return f_.job_generation->load(); }
    // The last generation handed out (the active job's, or the last retired one's).
    std::uint64_t generation_counter() const { return f_.generation_counter; }
    std::uint64_t long_poll_wait_ms() const { return f_.long_poll_wait_ms; }
    const LaneIssue& last_issue() const { return f_.last_issue; }
    std::uint64_t in_flight() const { return f_.in_flight; }
    std::uint64_t in_flight_limit() const { return f_.in_flight_limit; }
    const LaneShareCounters& counters() const { return f_.counters; }
    bool reusable_endpoint() const { return f_.reusable_endpoint; }
    bool request_pending() const { return f_.request_pending; }
    LaneStatus status() const { return f_.status; }
    std::size_t submit_cursor() const { return f_.submit_cursor; }
    // No template request before this, after templates the lane could not mine.
    const std::optional<Clock::time_point>& request_not_before() const {
        return f_.request_not_before;
    }
    const std::optional<Clock::time_point>& expiry_notice_at() const { return f_.expiry_notice_at; }
    Clock::time_point job_since() const { return f_.job_since; }
    const std::optional<LaneIssue>& last_failure() const { return f_.last_failure; }
    // The last failed template request (none before any).
    const std::optional<PollFailure>& last_poll_failure() const { return f_.last_poll_failure; }
    void remember_poll_failure(PollFailure failure) { f_.last_poll_failure = std::move(failure); }
    // Whether a single-use template id was already mined for a share.
    bool is_consumed_template(std::string_view template_id) const;

    // Installs the template of a Template event as the lane's job and clears
    // request_pending. With an active job of the same pow fields and target it
    // is a refresh: the generation stays, and unless the event answers a
    // long-poll the expiry can only move earlier. Otherwise it is a new job
    // with the next generation, published in the job generation cell.
    // A template the lane cannot mine (see JobInstallation::unusable) starts
    // or lengthens the back-off of the next request; a usable one ends it.
    // Fails with "CUDA job generation counter exhausted" when no generation is
    // left.
    Result<JobInstallation> install_job(const PoolEvent::Template& event);

    // Ends the lane's active job: the job id goes and the job generation
    // becomes 0, so the lane's submission workers cancel every queued share of
    // it. The template bytes and last_work_seen stay.
    void retire_job();
    // The same for a job the pool refused (a stale share, or a submission
    // that timed out): a template with its id is not usable afterwards.
    void retire_refused_job();

    // A job-expiry notice was written at `now`.
    void note_expiry_notice(Clock::time_point now) { f_.expiry_notice_at = now; }

    // The lane moves to another of its pools (the failover's move), whose
    // endpoint flag and long-poll wait apply from now on: the job is retired (a template id is
    // never sent to a pool that did not issue it), no template request is pending with the new
    // pool, its notices start afresh, and what the lane kept of the old pool's templates (consumed
    // ids, the refused job, the back-off after unusable templates) is forgotten.
    void switch_pool(bool reusable_endpoint, std::uint64_t long_poll_wait_ms);

    // A template request was handed to the lane's poller.
    void note_request_sent() { f_.request_pending = true; }

    // A share was handed to submission worker `worker` of `workers`: one more
    // submission in flight, the next offer starts at the following worker, and
    // the template id of a single-use job counts as consumed.
    void note_share_queued(const std::string& template_id, bool reusable_job, std::size_t worker,
                           std::size_t workers);

    // A submission was answered: one fewer in flight. Fails with "submission
    // result arrived without a pending submission" when none was.
    Result<void> note_share_answered();

    // Adds to one share counter (saturating) and returns its new value.
    std::uint64_t count(ShareCount which, std::uint64_t amount = 1);

    // A template request failed with `kind` at `now`; `notice_written` when its
    // notice was written, which starts a new repeat window.
    void note_poll_failure(PoolErrorKind kind, Clock::time_point now, bool notice_written);

    // Remembers a single-use template id as consumed (the oldest is forgotten
    // once CONSUMED_TEMPLATES_REMEMBERED are kept).
    void remember_consumed_template(const std::string& template_id);

private:
    friend struct LanePoolStateTestPeer;
    Result<JobInstallation> install_template(const PoolEvent::Template& event);
    Fields f_;
};

// What a lane can do with a template's shares.
enum class JobKind : std::uint8_t {
    SingleUseCapability = 0, // one share per template id; no age limit of its own
    ReusableShareJob = 1,    // many shares per template; lives at most max_job_age
};
std::string_view job_kind_name(JobKind kind);

// "ap", one or more ASCII digits, "-", one or more ASCII digits, and nothing else.
bool is_reusable_share_template_id(std::string_view template_id);

// ReusableShareJob when the lane's endpoint takes reusable shares, the template's
// share target is easier than its work target, and its id is a reusable-share
// id; SingleUseCapability otherwise.
JobKind job_kind(const LanePoolState& lane, const PoolTemplate& pool_template);

// Whether the lane has an active job and it is a reusable-share job.
bool has_reusable_job(const LanePoolState& lane);

// The end of validity of a job made from `pool_template`, arrived at `arrival`:
// arrival + expires_in_seconds - 250 ms (just `arrival` for 0 seconds), and for
// a reusable job no later than arrival + max_job_age. A sum beyond the range of
// the monotonic clock is replaced by `arrival` itself.
PoolClock::time_point job_expiry(const LanePoolState& lane, const PoolTemplate& pool_template,
                                 PoolClock::time_point arrival);

// The lowest level at which a lane's ordinary lines are written: normal for the
// operator lane, verbose for the developer lane.
constexpr LogLevel lane_minimum_level(Lane lane) {
    return lane == Lane::Operator ? LogLevel::Normal : LogLevel::Verbose;
}

} // namespace zelk
