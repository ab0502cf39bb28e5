#pragma once
// Messages between the scheduler and the pool threads: template requests to a
// lane's poller, share submissions to a submission worker, and the events
// every pool thread sends back on the scheduler's one event channel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "devfee/pool/pool_error.hpp"
#include "devfee/pool/pool_template.hpp"
#include "devfee/pool/request_failure.hpp"
#include "devfee/support/lane.hpp"
#include "u128.hpp"

namespace zelk {

using PoolClock = std::chrono::steady_clock;

// Scheduler to a lane's template poller.
struct PollRequest {
    std::optional<std::string> current_template_id; // sent in a long-poll
    std::uint64_t wait_ms = 0;                      // 0 asks for an immediate answer

    friend bool operator==(const PollRequest&, const PollRequest&) = default;
};

// Scheduler to one submission worker: a share that passed the CPU check.
struct SubmitRequest {
    PoolClock::time_point deadline; // last moment at which sending still makes sense
    u128 nonce = 0;
    std::string template_id;
    std::uint64_t generation = 0; // the lane's job generation the share belongs to
    std::uint32_t gpu = 0;        // CUDA ordinal, for log lines
    bool reusable = false;        // the share belongs to a reusable-share job
};

// What became of one submission.
struct SubmitOutcome {
    struct Accepted {
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    // The deadline had passed when the worker took the share; nothing was sent.
    struct ExpiredLocally {
        friend bool operator==(const ExpiredLocally&, const ExpiredLocally&) = default;
    };
    // The lane's generation had moved on; nothing was sent.
    struct CancelledLocally {
        friend bool operator==(const CancelledLocally&, const CancelledLocally&) = default;
    };
    // The request timed out: the pool may or may not have the share.
    struct Timeout {
        std::string error_text;
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    // Every other failure.
    struct Rejected {
        std::string error_text;
        PoolErrorKind kind = PoolErrorKind::Other;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };

    std::variant<Accepted, ExpiredLocally, CancelledLocally, Timeout, Rejected> form;

    friend bool operator==(const SubmitOutcome&, const SubmitOutcome&) = default;
};

// Everything a pool thread reports to the scheduler.
struct PoolEvent {
    // A lane's poller fetched and decoded a template.
    struct Template {
        PoolClock::time_point received_at; // right after decoding
        std::chrono::nanoseconds rtt{0};   // request sent .. template decoded
        PoolTemplate pool_template;
        std::uint64_t wait_ms = 0; // the wait of the request that produced it
        bool long_poll = false;    // wait_ms != 0 and a current template id was sent
        Lane lane = Lane::Operator;
        std::size_t pool = 0; // which of the lane's pools sent it (0: its first)
    };
    // One failed template request; the poller retries after retry_delay.
    struct PollError {
        std::string error_text;
        std::chrono::nanoseconds rtt{0};
        std::chrono::milliseconds retry_delay{0};
        PoolErrorKind kind = PoolErrorKind::Other;
        Lane lane = Lane::Operator;
        std::size_t pool = 0;      // which of the lane's pools failed (0: its first)
        std::uint64_t wait_ms = 0; // the wait of the failed request (a long-poll's hold)
        RequestFailure failure = RequestFailure::PoolAnswer; // what the failover rules read
    };
    // The outcome of one submission request.
    struct SubmitResult {
        SubmitOutcome outcome;
        std::chrono::nanoseconds rtt{0}; // zero for the two local outcomes
        u128 nonce = 0;
        std::uint64_t generation = 0; // the request's
        std::uint32_t gpu = 0;
        Lane lane = Lane::Operator;
    };

    std::variant<Template, PollError, SubmitResult> form;

    Lane lane() const {
        return std::visit([](const auto& f) { return f.lane; }, form);
    }
};

} // namespace zelk
