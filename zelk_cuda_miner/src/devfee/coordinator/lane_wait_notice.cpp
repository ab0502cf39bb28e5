#include "devfee/coordinator/lane_wait_notice.hpp"

#include <cctype>

#include <fmt/format.h>

#include "console/console_log.hpp"
#include "devfee/pool/pool_url.hpp"

namespace zelk {
namespace {

// The cause with every run of digits replaced by "#": "after 0 ms" and
// "after 1 ms" are the same cause.
std::string cause_key(std::string_view cause) {
    std::string key;
    bool in_digits = false;
    for (const char c : cause) {
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!digit)
            key += c;
        else if (!in_digits)
            key += '#';
        in_digits = digit;
    }
    return key;
}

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

std::optional<std::string> LaneWaitNotice::waiting(Lane lane, Clock::time_point now,
                                                   std::string_view error_text,
                                                   std::string_view pool_host) {
    LaneWait& w = lanes_[lane_index(lane)];
    if (!w.since) w.since = now;
    if (error_text.empty() || now - *w.since < PATIENCE) return std::nullopt;
    const std::string cause = pool_error_cause(error_text);
    std::string key = cause_key(cause);
    const bool repeat_due = !w.said_at || now - *w.said_at >= REPEAT;
    if (!repeat_due && key == w.said_cause) return std::nullopt;
    w.said_at = now;
    w.said_cause = std::move(key);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *w.since).count();
    return fmt::format("{} lane has had no work for {} s{}pool {}{}{}", lane_name(lane), waited,
                       SEP, pool_error_host(error_text).value_or(std::string(pool_host)), SEP,
                       cause);
}

void LaneWaitNotice::working(Lane lane) { lanes_[lane_index(lane)] = LaneWait{}; }

} // namespace zelk
