#include "devfee/coordinator/candidate_dispatch.hpp"

#include <algorithm>

#include "little_endian.hpp"
#include "saturating.hpp"

namespace zelk {

std::uint64_t candidate_total(std::span<const ZelkCudaResult* const> results) {
    std::uint64_t total = 0;
    for (const ZelkCudaResult* result : results)
        saturating_add(total, result->candidate_count);
    return total;
}

std::vector<CandidateRef> rank_candidates(std::span<const ZelkCudaResult* const> results,
                                          std::size_t keep) {
    std::vector<CandidateRef> listed;
    for (std::size_t r = 0; r < results.size(); ++r) {
        const std::size_t stored =
            std::min<std::size_t>(results[r]->candidate_count, ZELK_CUDA_CANDIDATE_CAPACITY);
        for (std::size_t c = 0; c < stored; ++c)
            listed.push_back({r, c});
    }
    std::stable_sort(
        listed.begin(), listed.end(), [&](const CandidateRef& x, const CandidateRef& y) {
            return compare_le256(results[x.result]->candidates[x.candidate].digest,
                                 results[y.result]->candidates[y.candidate].digest) < 0;
        });
    if (listed.size() > keep) listed.resize(keep);
    return listed;
}

std::uint64_t share_capacity(const LanePoolState& lane, bool reusable_job,
                             std::uint64_t candidates) {
    std::uint64_t capacity =
        lane.in_flight_limit() > lane.in_flight() ? lane.in_flight_limit() - lane.in_flight() : 0;
    if (!reusable_job) capacity = std::min<std::uint64_t>(capacity, candidates > 0 ? 1 : 0);
    return capacity;
}

OfferResult offer_share(std::span<Sender<SubmitRequest>> queues, std::size_t cursor,
                        SubmitRequest& request) {
    if (queues.empty()) return {OfferOutcome::NoWorkers, 0};
    const std::size_t k = queues.size();
    for (std::size_t step = 0; step < k; ++step) {
        const std::size_t worker = (cursor % k + step) % k;
        switch (queues[worker].try_send(request)) {
        case SendStatus::Sent:
            return {OfferOutcome::Accepted, worker};
        case SendStatus::Closed:
            return {OfferOutcome::Closed, worker};
        case SendStatus::Full:
        case SendStatus::Timeout:
            break;
        }
    }
    return {OfferOutcome::AllFull, 0};
}

std::uint64_t unsubmitted_candidates(bool reusable_job, std::uint64_t total,
                                     std::uint64_t admitted) {
    if (reusable_job) return total > admitted ? total - admitted : 0;
    return total > 0 ? total - 1 : 0;
}

} // namespace zelk
