/*
 * Runs one lane's share-submission worker. It takes requests one at a time, drops shares whose job
 * was replaced or whose deadline passed, and submits the rest with a timeout cut to the time left.
 * Each request taken yields one SubmitResult event for the scheduler. It shares the scheduler's
 * job-generation cell and the abandon token with other threads.
 */
#include "devfee/pool/share_submitter.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "ascii.hpp"
#include "devfee/support/thread_name.hpp"

namespace zelk {

std::chrono::milliseconds submission_timeout(bool reusable, std::chrono::milliseconds configured,
                                             PoolClock::duration remaining) {
    using std::chrono::milliseconds;
    // A reusable share with 30 s configured and 1.4 s remaining gets 1400 ms. With 0.3 ms
    // remaining, the time left floors to 0 and is raised to 1 ms.
    const milliseconds chosen = reusable ? configured : SINGLE_USE_SUBMIT_TIMEOUT;
    const milliseconds left = std::chrono::floor<milliseconds>(remaining);
    return std::max(std::min(chosen, left), milliseconds(1));
}

SubmitOutcome failed_submission_outcome(std::string_view error_text) {
    const std::string lower = ascii_lower(error_text);
    // The timeout check comes first, so a text that mentions both a timeout and a pool error is
    // reported as Timeout.
    if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos)
        return {SubmitOutcome::Timeout{std::string(error_text)}};
    return {SubmitOutcome::Rejected{std::string(error_text), classify_pool_error(error_text).kind}};
}

void run_share_submitter(ShareSubmitter s) {
    auto abandoned = [&] { return s.abandon.stop_requested(); };
    auto report = [&](SubmitOutcome outcome, std::chrono::nanoseconds rtt, const SubmitRequest& r) {
        PoolEvent::SubmitResult event{std::move(outcome), rtt,   r.nonce,
                                      r.generation,       r.gpu, s.lane};
        return s.events.send(PoolEvent{std::move(event)}) == SendStatus::Sent;
    };
    while (true) {
        auto request = s.requests.recv();
        if (!request) return;
        // A share of a retired job (generation 0) or of a replaced one is reported
        // CancelledLocally and never sent.
        if (abandoned() || s.lane_generation->load() != request->generation) {
            if (!report({SubmitOutcome::CancelledLocally{}}, {}, *request)) return;
            continue;
        }
        const auto now = PoolClock::now();
        if (now >= request->deadline) {
            if (!report({SubmitOutcome::ExpiredLocally{}}, {}, *request)) return;
            continue;
        }
        const auto timeout =
            submission_timeout(request->reusable, s.submit_timeout, request->deadline - now);

        const auto t0 = PoolClock::now();
        auto sent =
            submit_block(s.client, request->template_id, request->nonce, timeout, s.abandon);
        const auto t1 = PoolClock::now();
        SubmitOutcome outcome =
            sent ? SubmitOutcome{SubmitOutcome::Accepted{}}
            : abandoned()
                ? SubmitOutcome{SubmitOutcome::Timeout{std::string(ABANDONED_SUBMISSION_TEXT)}}
                : failed_submission_outcome(sent.error().full_text());
        const bool unauthorized = [&] {
            const auto* rejected = std::get_if<SubmitOutcome::Rejected>(&outcome.form);
            return rejected && rejected->kind == PoolErrorKind::Unauthorized;
        }();
        // A clock that did not advance gives a zero round-trip time. A closed event channel ends
        // the thread.
        if (!report(std::move(outcome), t1 > t0 ? t1 - t0 : PoolClock::duration::zero(), *request))
            return;
        // After an unauthorized rejection is reported, this worker stops and later queued shares
        // stay unsent.
        if (unauthorized) return;
    }
}

Result<std::jthread> start_share_submitter(ShareSubmitter submitter) {
    // The lane is copied first because submitter is moved into the lambda and the catch still
    // needs it.
    const Lane lane = submitter.lane;
    try {
        return std::jthread([s = std::move(submitter)]() mutable {
            set_current_thread_name(
                fmt::format("brackwyn-{}-submit{}", lane_name(s.lane), s.index));
            run_share_submitter(std::move(s));
        });
    } catch (const std::system_error& e) {
        return fail(
            Error(e.what()).context(fmt::format("spawn {} submission worker", lane_name(lane))));
    }
}

} // namespace zelk
