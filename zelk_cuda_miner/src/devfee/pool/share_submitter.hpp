#pragma once
// A share submission worker: one of K background threads per lane, each with
// its own queue and HTTP client. It decides whether a queued share is still
// worth sending, sends it with a timeout that never outlives the share's
// deadline, and reports the outcome as a PoolEvent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "devfee/pool/pool_event.hpp"
#include "devfee/pool/rpc_client.hpp"
#include "devfee/support/channel.hpp"
#include "devfee/support/lane.hpp"

namespace zelk {

// Submit timeout for shares of single-use jobs.
inline constexpr std::chrono::milliseconds SINGLE_USE_SUBMIT_TIMEOUT{5'000};

struct ShareSubmitter {
    Lane lane = Lane::Operator;
    std::uint32_t index = 0;                     // 0..K-1, for the thread name
    RpcClient client;                            // for this thread alone
    std::chrono::milliseconds submit_timeout{0}; // the lane's configured timeout
    Receiver<SubmitRequest> requests;            // capacity 1
    Sender<PoolEvent> events;                    // the scheduler's event channel
    std::stop_token abandon; // a stop insisted on: queued shares are no longer sent
    std::shared_ptr<const std::atomic<std::uint64_t>> lane_generation; // 0 when the lane has no job
};

// The timeout of one submission: the configured one for a reusable share,
// 5 s otherwise, and never more than `remaining` (at least 1 ms, since a
// zero timeout would mean none at all to the transport).
std::chrono::milliseconds submission_timeout(bool reusable, std::chrono::milliseconds configured,
                                             PoolClock::duration remaining);

// The outcome of a failed submission: Timeout when its full text mentions a
// timeout (in any letter case), else Rejected with the classified kind.
SubmitOutcome failed_submission_outcome(std::string_view error_text);

// The text of the Timeout outcome of a submission abandoned in flight: the
// pool may or may not have the share.
inline constexpr std::string_view ABANDONED_SUBMISSION_TEXT =
    "submission abandoned at shutdown; outcome unknown";

// The thread body: returns when the request queue is closed and drained, when
// the event channel is closed, or after reporting an Unauthorized rejection.
// Every share taken from the queue gets one SubmitResult: a stop of the run
// does not drop the shares already handed over, which are still sent within
// their deadlines. Once `abandon` is requested, the shares still queued are
// reported CancelledLocally without being sent, and a submission in flight is
// ended and reported as a Timeout (ABANDONED_SUBMISSION_TEXT).
void run_share_submitter(ShareSubmitter submitter);

// Starts run_share_submitter on a thread named "brackwyn-<lane>-submit<index>".
// When the system refuses the thread: "spawn <lane> submission worker" over
// the system's error.
Result<std::jthread> start_share_submitter(ShareSubmitter submitter);

} // namespace zelk
