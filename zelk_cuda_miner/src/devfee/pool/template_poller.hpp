#pragma once
// The template poller: one background thread per lane that fetches block
// templates when the scheduler asks, retries failures with back-off, and
// reports every outcome as a PoolEvent. It knows nothing of jobs or expiry.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>

#include "devfee/pool/failover/active_pool.hpp"
#include "devfee/pool/pool_event.hpp"
#include "devfee/pool/rpc_client.hpp"
#include "devfee/support/channel.hpp"
#include "devfee/support/lane.hpp"

namespace zelk {

inline constexpr std::chrono::milliseconds PREPARING_RETRY_DELAY{125};
inline constexpr std::chrono::milliseconds DEFAULT_RETRY_DELAY{1'000};

struct TemplatePoller {
    Lane lane = Lane::Operator;
    RpcClient client;               // the lane's, for this thread alone
    Receiver<PollRequest> commands; // capacity 1; the scheduler sends
    Sender<PoolEvent> events;       // the scheduler's event channel
    std::stop_token stop;           // the run's; abandons a request in flight
    // Which of the lane's pools this poller serves, copied into every event.
    std::size_t pool = 0;
    // The lane's active pool, for a lane with several: a failed request is
    // retried only while this poller's pool is the active one, so a pool the
    // lane has left (or the primary, asked once by a probe) is not retried;
    // a move ends the back-off at once. Null: always retried.
    std::shared_ptr<const ActivePool> active_pool;
};

// The delay before retrying a failed request: the pool's when it gave one,
// else 125 ms for Preparing and 1 s for everything else.
std::chrono::milliseconds poll_retry_delay(const ErrorAdvice& advice);

// The thread body: returns when a stop is requested (a template request in
// flight is abandoned then, and reported to no one), the command channel is
// closed, the event channel is closed, or after reporting an Unauthorized
// failure. A request that failed is retried after its back-off until it yields
// a template, unless the poller's pool is not (or no longer) its lane's active
// pool: then it is dropped after its PollError (a move during the back-off
// ends it at once) and the poller waits for the next request. A stop ends a
// back-off at once too.
void run_template_poller(TemplatePoller poller);

// Starts run_template_poller on a thread named "brackwyn-<lane>-template".
// When the system refuses the thread: "spawn <lane> template poller" over the
// system's error.
Result<std::jthread> start_template_poller(TemplatePoller poller);

} // namespace zelk
