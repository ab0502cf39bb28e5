#include "devfee/pool/template_poller.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "devfee/support/thread_name.hpp"

namespace zelk {
namespace {

std::chrono::nanoseconds elapsed_since(PoolClock::time_point t0, PoolClock::time_point now) {
    return now > t0 ? now - t0 : std::chrono::nanoseconds(0);
}

} // namespace

std::chrono::milliseconds poll_retry_delay(const ErrorAdvice& advice) {
    if (advice.retry_delay) return std::min(*advice.retry_delay, MAX_POOL_RETRY_DELAY);
    return advice.kind == PoolErrorKind::Preparing ? PREPARING_RETRY_DELAY : DEFAULT_RETRY_DELAY;
}

void run_template_poller(TemplatePoller p) {
    auto stopped = [&] { return p.stop.stop_requested(); };
    while (true) {
        // A stop or a closed command channel ends the wait at once.
        auto request = p.commands.recv(p.stop);
        if (!request) return;
        const bool long_poll = request->wait_ms != 0 && request->current_template_id.has_value();
        // The same request is retried until it yields a template: a newer one
        // waits in the channel meanwhile.
        while (true) {
            if (stopped()) return;
            const auto t0 = PoolClock::now();
            std::optional<std::string_view> current;
            if (request->current_template_id) current = *request->current_template_id;
            auto fetched = get_block_template(p.client, request->wait_ms, current, p.stop);
            const auto now = PoolClock::now();
            // An abandoned request is nobody's news: the run is ending.
            if (stopped()) return;
            if (fetched) {
                PoolEvent::Template event{now,
                                          elapsed_since(t0, now),
                                          std::move(*fetched),
                                          request->wait_ms,
                                          long_poll,
                                          p.lane,
                                          p.pool};
                if (p.events.send(PoolEvent{std::move(event)}) != SendStatus::Sent) return;
                break;
            }
            const std::string text = fetched.error().full_text();
            const ErrorAdvice advice = classify_pool_error(text);
            const auto delay = poll_retry_delay(advice);
            // Unless the transport failed, the pool answered and the body would not do.
            const RequestFailure failure =
                p.client.transport().last_failure().value_or(RequestFailure::PoolAnswer);
            PoolEvent::PollError event{text,   elapsed_since(t0, now), delay,  advice.kind, p.lane,
                                       p.pool, request->wait_ms,       failure};
            if (p.events.send(PoolEvent{std::move(event)}) != SendStatus::Sent) return;
            if (advice.kind == PoolErrorKind::Unauthorized) return;
            // The back-off, at the failover's retry gate: a stop or a move of
            // the lane away from this pool ends it at once.
            const RetryVerdict verdict =
                wait_to_retry(p.active_pool.get(), p.pool, PoolClock::now() + delay, p.stop);
            if (verdict == RetryVerdict::Stopped) return;
            if (verdict == RetryVerdict::PoolLeft) break;
        }
    }
}

Result<std::jthread> start_template_poller(TemplatePoller poller) {
    const Lane lane = poller.lane;
    try {
        return std::jthread([p = std::move(poller)]() mutable {
            set_current_thread_name(fmt::format("brackwyn-{}-template", lane_name(p.lane)));
            run_template_poller(std::move(p));
        });
    } catch (const std::system_error& e) {
        return fail(
            Error(e.what()).context(fmt::format("spawn {} template poller", lane_name(lane))));
    }
}

} // namespace zelk
