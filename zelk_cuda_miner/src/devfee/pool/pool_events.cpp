/*
 * Applies each event from the pool threads to the scheduler's per-lane state and writes the
 * console lines it calls for. process_pool_events drains the event channel without blocking and
 * hands each event to handle_pool_event. That function first feeds the metrics, then sends
 * operator events through the failover checks when several operator pools are managed; otherwise
 * it dispatches by form to on_template, on_poll_error or on_submit_result. A failure from any
 * handler, such as refused authentication, stops the draining and is returned. Poll and expiry
 * notices are limited per lane by NOTICE_REPEAT_WINDOW, and brief share lines pass through a
 * per-lane window. tick_lanes is called separately and retires jobs whose expiry has passed.
 */
#include "devfee/pool/pool_events.hpp"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "ascii.hpp"
#include "devfee/pool/token_hint.hpp"
#include "hex.hpp"
#include "u128.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// A second notice of the same kind within this time of the last one is not written.
constexpr auto NOTICE_REPEAT_WINDOW = 8s;
// How much of a template id the DEBUG line of a new job shows.
constexpr std::size_t TEMPLATE_ID_SHOWN = 12;

// Whole milliseconds, rounded down.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    // A negative duration gives 0; otherwise the count is truncated, e.g. 2,499,999 ns gives 2 ms.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}
std::uint64_t whole_ms(std::chrono::milliseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// The fields of one message joined by the separator.
std::string join_fields(std::initializer_list<std::string_view> fields) {
    std::string text;
    for (const std::string_view field : fields) {
        // The test is on the text built so far, so leading empty fields add no separator but later
        // empty ones do, e.g. {"a", "", "b"} gives a, SEP, SEP, b.
        if (!text.empty()) text += SEP;
        text += field;
    }
    return text;
}

// The first `n` characters (code points) of a UTF-8 text, all of it if shorter.
std::string_view first_characters(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte of the form 10xxxxxx continues a UTF-8 character; any other byte starts one. The
        // cut falls at the start of character n, so no multi-byte character is split. Example:
        // "héllo" with n = 2 is cut at byte 3 and gives "hé".
        const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_character && seen++ == n) return text.substr(0, i);
    }
    return text;
}

LanePoolState& lane_state(Lane lane, LanePoolState& operator_lane, LanePoolState& developer_lane) {
    return lane == Lane::Operator ? operator_lane : developer_lane;
}

bool has_live_job(const LanePoolState& lane, PoolClock::time_point now) {
    // A job is live only strictly before its expiry time.
    return lane.job().has_value() && now < lane.expiry();
}

// "work resumed" / "developer work resumed", after a pool problem.
void log_work_resumed(Lane lane, const Console& console) {
    console.at(lane_minimum_level(lane), "POOL", LogColor::Green,
               lane == Lane::Operator ? "work resumed" : "developer work resumed");
}

Result<void> on_template(const PoolEvent::Template& event, LanePoolState& lane_st,
                         PoolEventView& view, const Console& console) {
    const Lane lane = event.lane;
    const std::string_view name = lane_name(lane);
    // A failure to install the template ends handling and is passed up, before any line is
    // written.
    auto installed = lane_st.install_job(event);
    if (!installed) return fail(std::move(installed.error()));
    const PoolTemplate& t = event.pool_template;

    // A refresh writes no JOB line, only the debug line, plus "work resumed" if the lane had left
    // Working.
    if (installed->refresh) {
        console.debug(LogColor::Dim,
                      join_fields({fmt::format("{} template refresh", name),
                                   fmt::format("{} ms", whole_ms(event.rtt)),
                                   fmt::format("requested wait {} ms", event.wait_ms)}));
        if (installed->previous_status != LaneStatus::Working) log_work_resumed(lane, console);
        return {};
    }

    // The first operator template writes "connected" instead of "work resumed". The flag stays set
    // in the view, so this happens once per view.
    if (lane == Lane::Operator && !view.connected_reported) {
        view.connected_reported = true;
        console.at(LogLevel::Normal, "INFO", LogColor::Green, "connected");
    } else if (installed->previous_status != LaneStatus::Working) {
        log_work_resumed(lane, console);
    }
    // The JOB line needs both changed work and a console level that reaches the lane's minimum.
    if (installed->work_changed && console.level >= lane_minimum_level(lane)) {
        const std::string work =
            join_fields({fmt::format("#{}", t.height), fmt::format("{}s", t.expires_in_seconds),
                         fmt::format("{} tx", t.n_txs)});
        console.line("JOB", LogColor::Blue,
                     lane == Lane::Operator ? work : fmt::format("developer work {}", work));
    }
    console.debug(LogColor::Dim,
                  join_fields({fmt::format("{} template={}", name,
                                           first_characters(t.template_id, TEMPLATE_ID_SHOWN)),
                               fmt::format("generation {}", installed->generation),
                               fmt::format("target {} ({})", encode_hex(t.difficulty_target),
                                           target_relation_name(t.target_relation)),
                               fmt::format("{} ms", whole_ms(event.rtt)),
                               fmt::format("requested wait {} ms", event.wait_ms)}));
    return {};
}

// The POOL notice for a failed template request.
std::string poll_notice(Lane lane, PoolErrorKind kind, bool live_job) {
    const bool op = lane == Lane::Operator;
    // Every kind but Preparing gets the generic connection notice. Unauthorized never reaches this
    // function, because on_poll_error returns before calling it.
    if (kind != PoolErrorKind::Preparing)
        return join_fields(
            {op ? "connection issue" : "developer pool connection issue", "retrying"});
    return join_fields({op ? "preparing next work" : "developer pool preparing next work",
                        live_job ? "current job remains active" : "waiting for a job"});
}

Result<void> on_poll_error(const PoolEvent::PollError& event, LanePoolState& lane_st,
                           const Console& console, PoolClock::time_point now) {
    const Lane lane = event.lane;
    const std::string_view name = lane_name(lane);
    // The failure is remembered before anything else, including the Unauthorized exit below.
    lane_st.remember_poll_failure(PollFailure{event.error_text, event.failure});
    if (event.kind == PoolErrorKind::Unauthorized) {
        // Beside the final error, at every level: what to change.
        console.line("POOL", LogColor::Red, token_hint(lane));
        return fail(fmt::format("{} pool authentication failed while fetching a template: {}", name,
                                event.error_text));
    }
    console.debug(
        LogColor::Dim,
        join_fields({fmt::format("{} template RPC {}", name, pool_error_kind_name(event.kind)),
                     fmt::format("{} ms", whole_ms(event.rtt)),
                     fmt::format("retry {} ms", whole_ms(event.retry_delay)), event.error_text}));
    // Computed once and used both for the silencing rule and for the wording of a Preparing
    // notice.
    const bool live_job = has_live_job(lane_st, now);
    // A reusable job keeps mining through passing trouble: no notice for it.
    if (event.kind == PoolErrorKind::Other && live_job && has_reusable_job(lane_st)) return {};
    const auto& last = lane_st.last_issue();
    // A repeat of the last kind within the window is only noted, not written. Example: a Preparing
    // failure 5 s after a written Preparing notice is silent, while a failure of another kind is
    // written at once.
    if (last.at && last.kind == event.kind &&
        (now < *last.at || now - *last.at < NOTICE_REPEAT_WINDOW)) {
        lane_st.note_poll_failure(event.kind, now, false);
        return {};
    }
    console.at(lane_minimum_level(lane), "POOL", LogColor::Yellow,
               poll_notice(lane, event.kind, live_job));
    lane_st.note_poll_failure(event.kind, now, true);
    return {};
}

// The lines of one submission result.
struct ShareLines {
    LogColor color = LogColor::Plain;
    std::string detailed;             // written at level debug only
    std::optional<std::string> brief; // the short SHARE line, if the outcome has one
};

Result<void> on_submit_result(const PoolEvent::SubmitResult& event, LanePoolState& lane_st,
                              PoolEventView& view, const Console& console,
                              PoolClock::time_point now) {
    const Lane lane = event.lane;
    const std::string_view name = lane_name(lane);
    // Every result first counts as an answer; if that fails, handling ends before any other count.
    if (auto answered = lane_st.note_share_answered(); !answered) return answered;

    bool retired = false;
    // A timeout or stale answer retires the job only when the share's generation is still the
    // installed one. An answer for an older generation leaves the current job alone, and
    // retirement_note says which case happened.
    auto retire_if_current = [&] {
        if (lane_st.job() && lane_st.job_generation() == event.generation) {
            lane_st.retire_refused_job();
            retired = true;
        }
    };
    auto retirement_note = [&] {
        return std::string_view(retired ? "matching job invalidated" : "retired job");
    };

    const std::string gpu = fmt::format("GPU{}", event.gpu);
    // The 128-bit nonce is written as 32 lowercase hex digits, zero-padded.
    const std::string nonce = fmt::format("nonce {:032x}", event.nonce);
    const std::string generation = fmt::format("generation {}", event.generation);
    const std::string rtt = fmt::format("RTT {} ms", whole_ms(event.rtt));
    const std::string rtt_short = fmt::format("{} ms", whole_ms(event.rtt));
    // The outcome word with the lane's prefix and, with several GPUs, the GPU.
    const std::string_view developer = lane == Lane::Developer ? "developer " : "";
    // show_gpu is set by make_pool_event_view whenever the selected GPU count is not 1.
    const std::string gpu_part = view.show_gpu ? fmt::format("{}GPU{}", SEP, event.gpu) : "";
    auto outcome_word = [&](std::string_view word) {
        return fmt::format("{}{}{}", developer, word, gpu_part);
    };

    ShareLines lines;
    using O = SubmitOutcome;
    if (std::holds_alternative<O::Accepted>(event.outcome.form)) {
        // The value returned by count becomes the "#n" of the brief line.
        const std::uint64_t accepted = lane_st.count(ShareCount::Accepted);
        lines.color = LogColor::Green;
        lines.detailed =
            join_fields({fmt::format("{} share accepted", name), gpu, nonce, generation, rtt});
        lines.brief =
            join_fields({outcome_word("accepted"), fmt::format("#{}", accepted), rtt_short});
    } else if (std::holds_alternative<O::ExpiredLocally>(event.outcome.form)) {
        // Expired and cancelled shares get no brief line, so below Debug level nothing is written
        // for them.
        lane_st.count(ShareCount::Expired);
        lines.color = LogColor::Dim;
        lines.detailed =
            join_fields({fmt::format("{} queued share expired locally", name), gpu, generation});
    } else if (std::holds_alternative<O::CancelledLocally>(event.outcome.form)) {
        lane_st.count(ShareCount::Cancelled);
        lines.color = LogColor::Dim;
        lines.detailed =
            join_fields({fmt::format("{} queued share cancelled locally", name), gpu, generation});
    } else if (const auto* timeout = std::get_if<O::Timeout>(&event.outcome.form)) {
        lane_st.count(ShareCount::Timeout);
        retire_if_current();
        lines.color = LogColor::Yellow;
        lines.detailed = join_fields({fmt::format("{} share submit timeout", name), gpu, nonce,
                                      generation, rtt, retirement_note(), timeout->error_text});
        lines.brief = join_fields({outcome_word("submit timeout"), "outcome unknown", rtt_short});
    } else {
        const auto& rejected = std::get<O::Rejected>(event.outcome.form);
        switch (rejected.kind) {
        // The hint is written at every level, and the failure is returned before any share count
        // is taken for this result.
        case PoolErrorKind::Unauthorized:
            // Beside the final error, at every level: what to change.
            console.line("POOL", LogColor::Red, token_hint(lane));
            return fail(fmt::format("{} pool authentication failed during submit: {}", name,
                                    rejected.error_text));
        case PoolErrorKind::Preparing:
            // A Preparing rejection is counted as Rejected, and its lines carry no nonce.
            lane_st.count(ShareCount::Rejected);
            lines.color = LogColor::Red;
            lines.detailed = join_fields(
                {fmt::format("{} share rejected", name), gpu, generation, rtt, "pool preparing"});
            lines.brief = join_fields({outcome_word("rejected"), "pool preparing", rtt_short});
            break;
        case PoolErrorKind::Stale: {
            const std::uint64_t stale = lane_st.count(ShareCount::Stale);
            retire_if_current();
            lines.color = LogColor::Yellow;
            lines.detailed = join_fields({fmt::format("{} share stale", name), gpu, nonce,
                                          generation, rtt, retirement_note()});
            lines.brief =
                join_fields({outcome_word("stale"), fmt::format("#{}", stale), rtt_short});
            break;
        }
        case PoolErrorKind::Duplicate:
            lane_st.count(ShareCount::Duplicate);
            lines.color = LogColor::Red;
            lines.detailed =
                join_fields({fmt::format("{} share duplicate", name), gpu, nonce, generation, rtt});
            lines.brief = join_fields({outcome_word("rejected"), "duplicate", rtt_short});
            break;
        case PoolErrorKind::Other: {
            lane_st.count(ShareCount::Rejected);
            lines.color = LogColor::Red;
            lines.detailed = join_fields({fmt::format("{} share rejected", name), gpu, nonce,
                                          generation, rtt, rejected.error_text});
            // The brief line says "invalid work" when the error text contains "invalid" in any
            // ASCII case, and "pool error" otherwise.
            const bool invalid =
                ascii_lower(rejected.error_text).find("invalid") != std::string::npos;
            lines.brief = join_fields(
                {outcome_word("rejected"), invalid ? "invalid work" : "pool error", rtt_short});
            break;
        }
        }
    }

    // At Debug level only the detailed line is written. Otherwise the brief line, if there is one,
    // goes through the lane's window once the level reaches the lane's minimum. A line held back
    // is not written; the number admit_share_line reports is added to LimitSuppressed.
    if (console.level == LogLevel::Debug) {
        console.debug(lines.color, lines.detailed);
    } else if (lines.brief && console.level >= lane_minimum_level(lane)) {
        std::uint64_t held_back = 0;
        if (admit_share_line(view.share_lines[lane_index(lane)], now, held_back))
            console.line("SHARE", lines.color, *lines.brief);
        else
            lane_st.count(ShareCount::LimitSuppressed, held_back);
    }
    return {};
}

// An operator event of a run with several operator pools: the failover
// decides first whether it is the lane's, and moves the lane.
Result<void> on_operator_pool_event(const PoolEvent& event, LanePoolState& lane_st,
                                    PoolEventView& view, const Console& console,
                                    PoolClock::time_point now) {
    OperatorPools& pools = view.operator_pools;
    if (const auto* t = std::get_if<PoolEvent::Template>(&event.form)) {
        // A template from a pool the failover does not admit is dropped without any line.
        if (!admit_operator_template(pools, t->pool, lane_st, console, now)) return {};
        return on_template(*t, lane_st, view, console);
    }
    if (const auto* e = std::get_if<PoolEvent::PollError>(&event.form)) {
        // Failures of a pool other than the active one are dropped. An active pool's failure gets
        // the usual handling first, and only when that succeeds is it passed to the failover,
        // which may move the lane.
        if (!is_active_pool_failure(pools, *e, console)) return {};
        if (auto handled = on_poll_error(*e, lane_st, console, now); !handled) return handled;
        note_operator_poll_failure(pools, *e, lane_st, console, now);
        return {};
    }
    const auto& result = std::get<PoolEvent::SubmitResult>(event.form);
    const auto* rejected = std::get_if<SubmitOutcome::Rejected>(&result.outcome.form);
    // Only Unauthorized rejections of generations up to replaced_generations take this path; every
    // other result goes to on_submit_result.
    if (rejected && rejected->kind == PoolErrorKind::Unauthorized &&
        result.generation <= pools.replaced_generations) {
        // A share sent before a reload replaced its pool, refused there with
        // the token of then: counted, not the end of the run.
        if (auto answered = lane_st.note_share_answered(); !answered) return answered;
        lane_st.count(ShareCount::Rejected);
        console.debug(LogColor::Dim, join_fields({"operator share refused by a replaced pool",
                                                  fmt::format("generation {}", result.generation),
                                                  rejected->error_text}));
        return {};
    }
    return on_submit_result(result, lane_st, view, console, now);
}

} // namespace

PoolEventView make_pool_event_view(std::size_t selected_gpus, PoolClock::time_point now) {
    PoolEventView view;
    // Every lane's share-line window starts at `now` with a count of 0.
    for (auto& window : view.share_lines)
        window = ShareLineWindow{now, 0};
    view.show_gpu = selected_gpus != 1;
    return view;
}

Result<void> handle_pool_event(const PoolEvent& event, LanePoolState& operator_lane,
                               LanePoolState& developer_lane, PoolEventView& view,
                               const Console& console, PoolClock::time_point now) {
    LanePoolState& lane_st = lane_state(event.lane(), operator_lane, developer_lane);
    // Every event reaches the metrics with wall-clock time before any handler runs, including
    // events that are later dropped or that fail.
    view.metrics.observe(event, std::chrono::system_clock::now());
    if (event.lane() == Lane::Operator && view.operator_pools.managed()) {
        // The metrics count moves by place in the list (0: the primary).
        const std::size_t first = view.operator_pools.first();
        // Positions are taken relative to first(). Example: with first 2 and active 3 the position
        // is 1, and a move back to pool 2 reports 0.
        const std::size_t before = view.operator_pools.active() - first;
        auto handled = on_operator_pool_event(event, lane_st, view, console, now);
        view.metrics.note_pool_move(Lane::Operator, before, view.operator_pools.active() - first);
        return handled;
    }
    return std::visit(
        [&](const auto& form) -> Result<void> {
            using Form = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<Form, PoolEvent::Template>)
                return on_template(form, lane_st, view, console);
            else if constexpr (std::is_same_v<Form, PoolEvent::PollError>)
                return on_poll_error(form, lane_st, console, now);
            else
                return on_submit_result(form, lane_st, view, console, now);
        },
        event.form);
}

Result<void> process_pool_events(Receiver<PoolEvent>& events, LanePoolState& operator_lane,
                                 LanePoolState& developer_lane, PoolEventView& view,
                                 const Console& console) {
    while (true) {
        // Each event is handled with its own time. The first failing event stops the drain and
        // leaves later events in the channel.
        auto event = events.try_recv();
        if (!event) return {}; // empty or closed
        if (auto handled = handle_pool_event(*event, operator_lane, developer_lane, view, console,
                                             PoolClock::now());
            !handled)
            return handled;
    }
}

void tick_lanes(LanePoolState& operator_lane, LanePoolState& developer_lane,
                PoolClock::time_point now, const Console& console) {
    for (const Lane lane : {Lane::Operator, Lane::Developer}) {
        LanePoolState& lane_st = lane_state(lane, operator_lane, developer_lane);
        // A lane is skipped when it has no job or its expiry lies ahead; at exactly the expiry
        // time the job counts as expired.
        if (!lane_st.job() || now < lane_st.expiry()) continue;
        // One notice per lane within the repeat window, like the poll notices:
        // a pool whose jobs expire at once must not flood the console.
        const auto& last = lane_st.expiry_notice_at();
        // A notice is written when none has been written yet, or when the last one is at least 8 s
        // old. A recorded time later than `now` also holds the notice back.
        if (!last || (now >= *last && now - *last >= NOTICE_REPEAT_WINDOW)) {
            console.at(lane_minimum_level(lane), "POOL", LogColor::Yellow,
                       join_fields({lane == Lane::Operator ? "current job expired"
                                                           : "developer job expired",
                                    "waiting for fresh work"}));
            lane_st.note_expiry_notice(now);
        }
        // The debug line and the retirement happen on every expiry, whether or not the notice was
        // written.
        console.debug(LogColor::Dim, fmt::format("{} job expired locally", lane_name(lane)));
        lane_st.retire_job();
    }
}

} // namespace zelk
