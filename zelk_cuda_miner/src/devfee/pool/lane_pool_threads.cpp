/*
 * Starts and owns one lane's pool threads: a template poller fed through a one-slot command
 * channel, and a number of share submitters, each fed by its own one-slot request queue.
 * start_lane_pool_threads builds every RPC client before it spawns anything, then fills a
 * LanePoolThreads step by step. An early return therefore destroys a partly filled object, whose
 * destructor closes the channels and joins whatever had started. close only drops the senders,
 * while join closes first and then waits on every thread.
 */
#include "devfee/pool/lane_pool_threads.hpp"

#include <utility>

#include "devfee/pool/rpc_client.hpp"
#include "devfee/pool/share_submitter.hpp"
#include "devfee/pool/template_poller.hpp"

namespace zelk {

LanePoolThreads& LanePoolThreads::operator=(LanePoolThreads&& other) noexcept {
    if (this != &other) {
        // This object's channels are closed and its threads joined before it takes the other's.
        // Letting the vector assignment destroy them would only request stop, which a submitter
        // waiting on its queue does not watch.
        join();
        lane = other.lane;
        poll_requests = std::move(other.poll_requests);
        submit_queues = std::move(other.submit_queues);
        threads_ = std::move(other.threads_);
    }
    return *this;
}

void LanePoolThreads::close() {
    // Submission workers wait on their queues without looking at the stop
    // token: closing the queues is what ends that wait.
    poll_requests.reset();
    for (auto& queue : submit_queues)
        queue.reset();
}

void LanePoolThreads::join() {
    close();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    // Every thread has been joined, so this empties the object, and a later join or the destructor
    // finds nothing left to do.
    threads_.clear();
    submit_queues.clear();
}

Result<LanePoolThreads>
start_lane_pool_threads(Lane lane, const LaneEndpoint& endpoint, std::size_t submitters,
                        const Sender<PoolEvent>& events, PoolThreadStops stops,
                        std::shared_ptr<const std::atomic<std::uint64_t>> lane_generation,
                        PoolSlot slot) {
    // A failure here or in the loop returns before any thread exists, so there is nothing to undo.
    auto poller_client = ZELK_TRY(RpcClient::build(endpoint, RpcClientRole::TemplatePoller));
    std::vector<RpcClient> submitter_clients;
    submitter_clients.reserve(submitters);
    for (std::size_t i = 0; i < submitters; ++i) {
        auto client = ZELK_TRY(RpcClient::build(endpoint, RpcClientRole::ShareSubmitter));
        submitter_clients.push_back(std::move(client));
    }

    LanePoolThreads threads;
    threads.lane = lane;
    // The sending end stays with the scheduler; the receiving end moves into the poller.
    auto [command_tx, command_rx] = make_channel<PollRequest>(1);
    threads.poll_requests = std::move(command_tx);
    // A failure below leaves `threads` to close and join what was started.
    threads.threads_.push_back(ZELK_TRY(
        start_template_poller(TemplatePoller{lane, std::move(poller_client), std::move(command_rx),
                                             events, stops.stop, slot.pool, slot.active_pool})));
    // Worker i takes submitter_clients[i], which the first loop filled with exactly `submitters`
    // clients, and i as its 32-bit id.
    for (std::size_t i = 0; i < submitters; ++i) {
        auto [request_tx, request_rx] = make_channel<SubmitRequest>(1);
        threads.submit_queues.push_back(std::move(request_tx));
        threads.threads_.push_back(ZELK_TRY(start_share_submitter(
            ShareSubmitter{lane, static_cast<std::uint32_t>(i), std::move(submitter_clients[i]),
                           endpoint.submit_timeout, std::move(request_rx), events,
                           stops.abandon_submissions, lane_generation})));
    }
    return threads;
}

} // namespace zelk
