#include "devfee/coordinator/lane_wait_notice.hpp"

#include <fmt/format.h>

#include "console/console_log.hpp"
#include "devfee/pool/pool_url.hpp"

namespace zelk {
namespace {

// The URL in "POST <url>: ..." or "HTTP <status> from <url>".
std::optional<std::string_view> url_in(std::string_view text) {
    if (text.starts_with("POST ")) {
        const auto end = text.find(": ", 5);
        return text.substr(5, end == std::string_view::npos ? std::string_view::npos : end - 5);
    }
    if (text.starts_with("HTTP ")) {
        const auto from = text.find(" from ");
        if (from != std::string_view::npos) return text.substr(from + 6);
    }
    return std::nullopt;
}

} // namespace

std::string pool_error_cause(std::string_view error_text) {
    if (error_text.starts_with("POST ")) {
        const auto end = error_text.find(": ", 5);
        if (end != std::string_view::npos) return std::string(error_text.substr(end + 2));
    }
    return std::string(error_text);
}

std::optional<std::string> pool_error_host(std::string_view error_text) {
    const auto url = url_in(error_text);
    if (!url) return std::nullopt;
    const Result<PoolUrl> parsed = parse_pool_url(*url);
    if (!parsed) return std::nullopt;
    return parsed->port ? parsed->host + ":" + *parsed->port : parsed->host;
}

WaitReason wait_reason(LaneStatus status, std::optional<RequestFailure> failure) {
    if (status == LaneStatus::Working || !failure) return WaitReason::NoWork;
    if (status == LaneStatus::Preparing) return WaitReason::Preparing;
    if (status == LaneStatus::Stale) return WaitReason::UnusableWork;
    switch (*failure) {
    case RequestFailure::Transport:
    case RequestFailure::Timeout:
    // The server that answered is not the pool the settings name: the pool
    // itself is not reached.
    case RequestFailure::Authentication:
        return WaitReason::Unreachable;
    case RequestFailure::HttpServerError:
    case RequestFailure::HttpOtherStatus:
    case RequestFailure::PoolAnswer:
        break;
    }
    // An answer with a bad status, an RPC error or a body that does not
    // decode: the pool is there and answers with errors.
    return WaitReason::PoolError;
}

std::string wait_duration_text(std::chrono::steady_clock::duration waited) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (seconds < 120) return fmt::format("{} s", seconds < 0 ? 0 : seconds);
    const auto minutes = seconds / 60;
    if (minutes < 120) return fmt::format("{} min", minutes);
    return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

namespace {

// What the line says of the pool, before " for <duration>".
std::string_view wait_phrase(WaitReason reason) {
    switch (reason) {
    case WaitReason::Unreachable:
        return "unreachable";
    case WaitReason::PoolError:
        return "answering with errors";
    case WaitReason::Preparing:
        return "preparing work";
    case WaitReason::UnusableWork:
        return "sending no usable work";
    case WaitReason::NoWork:
        break;
    }
    return "sending no work";
}

} // namespace

std::optional<std::string> LaneWaitNotice::waiting(Lane lane, Clock::time_point now,
                                                   LaneStatus status,
                                                   const std::optional<PollFailure>& failure,
                                                   std::string_view pool_host) {
    Wait& w = lanes_[lane_index(lane)];
    if (!w.since) w.since = now;
    w.reason = wait_reason(status, failure ? std::optional(failure->failure) : std::nullopt);
    const std::string_view error_text = failure ? std::string_view(failure->text) : "";
    const bool failed = w.reason != WaitReason::NoWork;
    const Clock::duration waited = now - *w.since;
    if (waited < (failed ? PATIENCE : QUIET_PATIENCE)) return std::nullopt;
    if (w.said_at && now - *w.said_at < REPEAT) return std::nullopt;
    w.said_at = now;
    std::string line = fmt::format(
        "{} pool {} for {}{}GPUs wait (fee policy: fail-closed){}pool {}", lane_name(lane),
        wait_phrase(w.reason), wait_duration_text(waited), SEP, SEP,
        (failed ? pool_error_host(error_text) : std::nullopt).value_or(std::string(pool_host)));
    if (failed) line += fmt::format("{}{}", SEP, pool_error_cause(error_text));
    return line;
}

void LaneWaitNotice::working(Lane lane) {
    // The rate limit outlives the wait: a lane that flaps between short waits
    // and single rounds is still said once a minute at most.
    Wait& w = lanes_[lane_index(lane)];
    w.since.reset();
    w.reason = WaitReason::NoWork;
}

std::optional<LaneWait> LaneWaitNotice::status(Lane lane, Clock::time_point now) const {
    const Wait& w = lanes_[lane_index(lane)];
    if (!w.since) return std::nullopt;
    return LaneWait{w.reason, now > *w.since ? now - *w.since : Clock::duration::zero()};
}

} // namespace zelk
